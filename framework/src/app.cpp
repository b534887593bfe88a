// The application: building it from its context, the run loop, managed state, exit.
#include "framework/app.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core.h"
#include "platform/env.h"
#include "platform/fd.h"
#include "platform/os.h"

namespace fw {
namespace detail {

std::string_view channel_script_template();  // js/channel.js

namespace {

std::shared_ptr<AppCore>& core_slot() {
  static std::shared_ptr<AppCore>* slot = new std::shared_ptr<AppCore>;
  return *slot;
}

// 128 bits from the kernel's random source, as 32 hex digits; empty when none is available.
std::string random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

std::filesystem::path home_dir() {
  if (auto home = platform::env::text("HOME"); home && !home->empty()) return *home;
  return g_get_home_dir();
}

// XDG base directory: the variable when it holds an absolute path, else home + fallback.
std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
  if (auto value = platform::env::text(variable); value && !value->empty() && value->front() == '/') return *value;
  return home_dir() / fallback;
}

// Makes every missing folder of path with mode 0700: website data and its cache hold the
// user's personal data, and a home folder may be readable by all. Folders already there
// are left as they are; at the first failure it stops, and WebKit does what it can.
void make_private_folders(const std::filesystem::path& path) {
  std::filesystem::path at;
  for (const auto& part : path) {
    if (part.empty()) continue;
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Earlier builds left the application's own folder readable by every user: set it back to
// 0700. Only a folder of the user's own at that name; a link or another user's folder there
// is left as it is, and so are the folders above it, which are the user's.
void make_own_folder_private(const std::filesystem::path& path) {
  if (auto judged = platform::open_own_folder(path.c_str())) (void)platform::set_mode_and_open(*judged, 0700);
}

Status make_web_context(const std::shared_ptr<AppCore>& core) {
  const std::string& id = core->context.settings.identifier;
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
    return platform::fail("the application identifier `" + id + "` cannot name a folder");
  std::string data = (xdg_dir("XDG_DATA_HOME", ".local/share") / id).string();
  std::string cache = (xdg_dir("XDG_CACHE_HOME", ".cache") / id).string();
  for (const std::string& folder : {data, cache}) {
    make_private_folders(folder);
    make_own_folder_private(folder);
  }
  auto manager = platform::GPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  core->web_context =
      platform::GPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  core->data_manager = webkit_web_context_get_website_data_manager(core->web_context.get());
  register_asset_scheme(core->web_context.get());
  return {};
}

void set_default_icon(const IconImage& icon) {
  std::size_t expected = std::size_t(icon.width) * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != expected) return;
  // The pixels are constant data of the program: no copy.
  auto bytes = platform::GPtr<GBytes>::adopt(g_bytes_new_static(icon.pixels.data(), icon.pixels.size()));
  auto pixbuf = platform::GPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height), int(icon.width) * 4));
  gtk_window_set_default_icon(pixbuf.get());
}

void on_theme_setting(GtkSettings*, GParamSpec*, gpointer) {
  auto core = current_core();
  if (!core) return;
  for (auto& record : window_records(*core)) emit_window_event(*record, {WindowEventKind::ThemeChanged});
}

// The program's name for the window manager (WM_CLASS), from the executable.
void set_program_name() {
  if (g_get_prgname()) return;
  if (auto exe = platform::os::current_exe()) g_set_prgname(std::filesystem::path(*exe).filename().c_str());
}

}  // namespace

std::shared_ptr<AppCore> current_core() { return core_slot(); }

void AppCore::request_exit(int status) {
  if (exit_requested) return;
  exit_requested = true;
  exit_status = status;
  if (loop && g_main_loop_is_running(loop.get())) g_main_loop_quit(loop.get());
}

}  // namespace detail

RunningApp Internals::app(const std::shared_ptr<detail::AppCore>& core) {
  RunningApp app;
  app.impl_ = core;
  return app;
}
detail::AppCore& Internals::core(const RunningApp& app) { return *static_cast<detail::AppCore*>(app.impl_.get()); }
std::shared_ptr<detail::AppCore> Internals::core_ptr(const RunningApp& app) {
  return std::static_pointer_cast<detail::AppCore>(app.impl_);
}

using detail::AppCore;

void exit_cleanup() {
  // The layer writes no files of its own; what it owes the process is its buffered output.
  std::fflush(nullptr);
}

AppBuilder::AppBuilder() : invoke_key_(detail::random_key()) {}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<App> AppBuilder::build(AppContext context) {
  if (!on_ui_thread()) return platform::fail("the application must be built on the main thread");
  if (detail::current_core()) return platform::fail("an application was already built in this process");
  if (invoke_key_.empty()) return platform::fail("no random bytes for the invoke key");
  detail::set_program_name();
  if (!gtk_init_check(nullptr, nullptr)) return platform::fail("GTK could not be initialised (no display?)");

  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->handler = std::move(handler_);
  core->setup = std::move(setup_);
  core->invoke_key = invoke_key_;
  std::string_view tmpl = detail::channel_script_template();
  static constexpr std::string_view kPlaceholder = "@INVOKE_KEY@";
  std::size_t at = tmpl.find(kPlaceholder);
  if (at == std::string_view::npos) return platform::fail("the channel script has no key slot");
  core->channel_script.append(tmpl.substr(0, at))
      .append(core->invoke_key)
      .append(tmpl.substr(at + kPlaceholder.size()));

  VELMO_TRY(detail::make_web_context(core));
  detail::apply_portal_color_scheme();
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(detail::on_theme_setting),
                   nullptr);
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(detail::on_theme_setting), nullptr);
  detail::set_default_icon(core->context.default_window_icon);
  core->loop = platform::GPtr<GMainLoop>::adopt(g_main_loop_new(nullptr, FALSE));

  detail::core_slot() = core;
  App app;
  app.impl_ = core;
  return app;
}

void App::run() {
  auto core = std::static_pointer_cast<AppCore>(impl_);
  if (!core || !on_ui_thread()) {
    std::fprintf(stderr, "App::run: no application, or not on the main thread\n");
    std::abort();
  }
  if (core->setup) {
    RunningApp running = Internals::app(core);
    Status status = core->setup(running);
    if (!status) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", status.error().c_str());
      std::fflush(stderr);
      std::abort();
    }
  }
  if (!core->exit_requested) g_main_loop_run(core->loop.get());
  detail::close_ui_queue();
  exit_cleanup();
  // Detached threads may still be running: end without static destructors.
  _exit(core->exit_status);
}

bool RunningApp::manage_state_erased(std::type_index type, std::shared_ptr<void> value) {
  auto& core = Internals::core(*this);
  std::lock_guard lock(core.mutex);
  return core.states.emplace(type, std::move(value)).second;
}

void* RunningApp::state_erased(std::type_index type) const {
  auto& core = Internals::core(*this);
  std::lock_guard lock(core.mutex);
  auto it = core.states.find(type);
  return it == core.states.end() ? nullptr : it->second.get();
}

std::optional<WindowHandle> RunningApp::window_by_label(std::string_view label) const {
  auto record = detail::find_record(Internals::core(*this), label);
  if (!record) return std::nullopt;
  return Internals::window(*record);
}

std::vector<WindowHandle> RunningApp::windows() const {
  std::vector<WindowHandle> out;
  for (auto& record : detail::window_records(Internals::core(*this))) out.push_back(Internals::window(*record));
  return out;
}

Result<WindowHandle> RunningApp::build_window(WindowSpec spec) const {
  auto core = Internals::core_ptr(*this);
  auto shared = std::make_shared<WindowSpec>(std::move(spec));
  return detail::ui_call<WindowHandle>(
      [core, shared]() -> Result<WindowHandle> { return detail::build_window_now(core, std::move(*shared)); });
}

Status RunningApp::exit_app(int status) const {
  auto core = Internals::core_ptr(*this);
  if (on_ui_thread()) {
    core->request_exit(status);
    return {};
  }
  if (!post_to_ui([core, status] { core->request_exit(status); }))
    return platform::fail(std::string(detail::kEndingText));
  return {};
}

const AppContext& RunningApp::context() const { return Internals::core(*this).context; }

}  // namespace fw
