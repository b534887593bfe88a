// The light or dark theme: read once from the desktop settings portal at start-up.
#include <filesystem>

#include <gio/gio.h>

#include "core.h"
#include "platform/env.h"

namespace fw::detail {
namespace {

constexpr int kPortalTimeoutMs = 300;

// Without a session bus address GIO would try to start a bus of its own: ask only a
// bus that is there.
bool session_bus_known() {
  if (platform::env::present("DBUS_SESSION_BUS_ADDRESS")) return true;
  auto runtime = platform::env::text("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && !runtime->empty() && std::filesystem::is_socket(std::filesystem::path(*runtime) / "bus", ec);
}

// The portal's "color-scheme": 0 no preference, 1 dark, 2 light; none when unknown.
std::optional<guint32> read_color_scheme() {
  if (!session_bus_known()) return std::nullopt;
  platform::GPtr<GError> error;
  auto bus = platform::GPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return std::nullopt;
  auto call = [&](const char* method, const GVariantType* reply_type, platform::GPtr<GError>& err) {
    return platform::GPtr<GVariant>::adopt(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", method, g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
        reply_type, G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, err.out()));
  };
  platform::GPtr<GError> read_one_error;
  auto reply = call("ReadOne", G_VARIANT_TYPE("(v)"), read_one_error);
  bool nested = false;
  if (!reply) {
    // Portals before version 2 have only Read, whose value comes wrapped once more.
    if (!g_error_matches(read_one_error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) return std::nullopt;
    platform::GPtr<GError> read_error;
    reply = call("Read", G_VARIANT_TYPE("(v)"), read_error);
    if (!reply) return std::nullopt;
    nested = true;
  }
  platform::GPtr<GVariant> value;
  g_variant_get(reply.get(), "(v)", value.out());
  if (nested && value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT))
    value = platform::GPtr<GVariant>::adopt(g_variant_get_variant(value.get()));
  std::optional<guint32> scheme;
  if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value.get());
  return scheme;
}

}  // namespace

void apply_portal_color_scheme() {
  auto scheme = read_color_scheme();
  if (!scheme || (*scheme != 1 && *scheme != 2)) return;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", gboolean(*scheme == 1), nullptr);
}

std::string_view current_theme() {
  gboolean dark = FALSE;
  platform::GPtr<char> name;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", name.out(),
               nullptr);
  std::string_view n = name ? name.get() : "";
  return dark || n.ends_with("-dark") || n.ends_with(":dark") ? "dark" : "light";
}

}  // namespace fw::detail
