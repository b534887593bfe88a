#include "main/setup.h"

#include <optional>
#include <string_view>

#include "base/fatal.h"
#include "main/locale.h"
#include "main/page_policy.h"
#include "main/page_script.h"
#include "main/update.h"
#include "platform/url.h"
#include "signin/signin.h"

namespace velmo {
namespace {

// Byte-wise and case-sensitive: an upper-case scheme does not count.
bool begins_with_http(std::string_view text) { return text.starts_with("http"); }

fw::WindowUrl main_window_url(const std::string& first_address) {
  if (!begins_with_http(first_address)) return fw::WindowUrl::app("index.html");
  auto parsed = platform::url::Url::parse(first_address);
  if (!parsed) fatal_stop("invalid start address: " + parsed.error());
  return fw::WindowUrl::external(*parsed);
}

std::optional<std::string> policy_host_of(const std::string& start_address) {
  auto parsed = platform::url::Url::parse(start_address);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  return std::string(parsed->hostname());
}

}  // namespace

fw::Status setup_main_window(fw::RunningApp& app, SetupCapture capture) {
  const std::string& start_address = *capture.start_address;

  app.manage_state(UpdateSlot{});

  const std::string first_address = signin::startup_handoff(start_address);
  fw::WindowUrl first_url = main_window_url(first_address);

  const std::string language = boot_language();

  fw::WindowSpec spec;
  spec.label = "main";
  spec.url = std::move(first_url);
  spec.title = std::move(capture.title);
  spec.width = 1280;
  spec.height = 800;
  spec.min_size = std::pair{480.0, 360.0};
  spec.maximized = true;
  spec.visible = true;
  spec.drag_drop_handler = false;
  spec.init_scripts.push_back({main_window_init_script(start_address, language), true});
  VELMO_ASSIGN_OR_RETURN(const fw::WindowHandle window, app.build_window(std::move(spec)));

  // The hook runs on the UI thread, so both routines run here and now, before any page
  // of the window runs. A page view that cannot be reached keeps its defaults.
  const fw::WebViewHandle webview = window.webview();
  (void)webview.with_native_webview(enable_media_settings);
  if (begins_with_http(start_address)) {
    (void)webview.with_native_webview(
        [host = policy_host_of(start_address)](WebKitWebView* view) { connect_permission_policy(host, view); });
  }

  if (signin::shared_signin_enabled()) signin::start_signout_watch(window, start_address);
  return {};
}

}  // namespace velmo
