// The light or dark theme: read once from the desktop settings portal at start-up.
#include <filesystem>

#include <gio/gio.h>

#include "core.h"
#include "platform/env.h"

namespace fw::detail {
namespace {

constexpr int portal_timeout_ms = 300;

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
  platform::GErrorPtr error;
  auto bus = platform::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out_param()));
  if (!bus) return std::nullopt;
  auto call = [&](const char* method, const GVariantType* reply_type, platform::GErrorPtr& err) {
    return g_dbus_connection_call_sync(bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.portal.Settings", method,
                                       g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                       reply_type, G_DBUS_CALL_FLAGS_NONE, portal_timeout_ms, nullptr,
                                       err.out_param());
  };
  platform::GErrorPtr read_one_error;
  GVariant* reply = call("ReadOne", G_VARIANT_TYPE("(v)"), read_one_error);
  bool nested = false;
  if (!reply) {
    // Portals before version 2 have only Read, whose value comes wrapped once more.
    if (!g_error_matches(read_one_error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) return std::nullopt;
    platform::GErrorPtr read_error;
    reply = call("Read", G_VARIANT_TYPE("(v)"), read_error);
    if (!reply) return std::nullopt;
    nested = true;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  if (nested && value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<guint32> scheme;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
  if (value) g_variant_unref(value);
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
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  platform::GCharPtr theme(name);
  std::string_view n = name ? name : "";
  return dark || n.ends_with("-dark") || n.ends_with(":dark") ? "dark" : "light";
}

}  // namespace fw::detail
