#include "main/window_commands.h"

#include <algorithm>
#include <utility>

#include "base/app_page.h"
#include "main/page_script.h"
#include "platform/os.h"
#include "velmo/build_config.h"

namespace velmo {
namespace {

constexpr std::string_view kDefaultLabel = "velmo-game";
constexpr std::size_t kLabelLimit = 48;

struct SizeRule {
  double fallback, lower, upper;
  double apply(std::optional<double> asked) const { return std::min(upper, std::max(lower, asked.value_or(fallback))); }
};
constexpr SizeRule kCtlWidth{1280, 320, 7680}, kCtlHeight{800, 240, 4320};
constexpr SizeRule kNewWidth{1280, 480, 7680}, kNewHeight{800, 360, 4320};

bool is_label_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

platform::Status velmo_window_ctl(const fw::WindowHandle& window, std::string_view op, std::optional<double> width,
                                  std::optional<double> height) {
  if (op == "size") {
    (void)window.set_fullscreen(false);
    (void)window.unmaximize();
    const WindowSize size = window_ctl_size(width, height);
    auto sized = window.set_size(size.width, size.height);
    if (!sized) return sized;
    (void)window.center();
    return {};
  }
  if (op == "close") return window.close();
  if (op == "front") {
    (void)window.show();
    return window.set_focus();
  }
  if (op == "framed") return window.set_decorations(true);
  if (op == "frameless") return window.set_decorations(false);
  if (op == "maximize") return window.maximize();
  if (op == "fullscreen") return window.set_fullscreen(true);
  return platform::fail("velmo_window_ctl: unknown op");
}

platform::Status velmo_open_window(const fw::RunningApp& app, std::string_view url, std::optional<double> width,
                                   std::optional<double> height, const std::optional<std::string>& label,
                                   const std::optional<std::string>& title) {
  auto panel = builtin_panel_url();
  if (!panel) return platform::fail("velmo_open_window: no panel address");
  auto target = platform::url::Url::parse(url);
  if (!target) return platform::fail("velmo_open_window: bad address");
  if (!on_panel_host(*target, *panel)) return platform::fail("velmo_open_window: foreign host refused");

  std::string name = window_label_filter(label);
  if (auto existing = app.window_by_label(name)) {
    (void)existing->show();
    (void)existing->set_focus();
    return {};
  }

  fw::WindowSpec spec;
  spec.label = std::move(name);
  spec.url = fw::WindowUrl::external(*target);
  spec.title = title ? *title : std::string(config::default_window_title);
  const WindowSize size = new_window_size(width, height);
  spec.width = size.width;
  spec.height = size.height;
  spec.focused = true;
  spec.init_scripts.push_back({page_window_init_script(panel->href()), true});
  VELMO_ASSIGN_OR_RETURN(const fw::WindowHandle built, app.build_window(std::move(spec)));
  (void)built.set_focus();
  return {};
}

platform::Status velmo_open_app_window(std::string_view url) {
  auto panel = builtin_panel_url();
  if (!panel) return platform::fail("velmo_open_app_window: no panel address");
  auto target = platform::url::Url::parse(url);
  if (!target) return platform::fail("bad address");
  if (!on_panel_host(*target, *panel)) return platform::fail("foreign host refused");
  VELMO_ASSIGN_OR_RETURN(auto exe, platform::os::current_exe());
  return platform::os::spawn_detached({std::move(exe), {std::string(target->href())}});
}

WindowSize window_ctl_size(std::optional<double> width, std::optional<double> height) {
  return {kCtlWidth.apply(width), kCtlHeight.apply(height)};
}

WindowSize new_window_size(std::optional<double> width, std::optional<double> height) {
  return {kNewWidth.apply(width), kNewHeight.apply(height)};
}

std::string window_label_filter(const std::optional<std::string>& label) {
  // Kept characters are ASCII, so a byte walk keeps exactly what a walk over characters
  // keeps: every byte of a non-ASCII character is dropped.
  std::string kept;
  for (char c : label ? std::string_view(*label) : kDefaultLabel) {
    if (!is_label_char(c)) continue;
    kept.push_back(c);
    if (kept.size() == kLabelLimit) break;
  }
  if (kept.empty()) return std::string(kDefaultLabel);
  return kept;
}

}  // namespace velmo
