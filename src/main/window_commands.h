// Window commands: control of the calling window, further windows of this process on the
// panel site, and further instances of the shell. Failures are the replies' texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "platform/result.h"

namespace velmo {

// op: "size" (width/height clamped to 320..7680 x 240..4320, default 1280 x 800; leaves full
// screen and maximised state first, centres after), "close", "front", "framed", "frameless",
// "maximize", "fullscreen". Any thread: window operations are posted to the UI thread.
platform::Status velmo_window_ctl(const fw::WindowHandle& window, std::string_view op, std::optional<double> width,
                                  std::optional<double> height);

// Opens a window on url (https on the panel host only) under window_label_filter(label), or
// only brings the window of that label to the front when it exists. Call off the UI thread
// (building waits for the UI thread).
platform::Status velmo_open_window(const fw::RunningApp& app, std::string_view url, std::optional<double> width,
                                   std::optional<double> height, const std::optional<std::string>& label,
                                   const std::optional<std::string>& title);

// Starts this executable again with url (https on the panel host only, serialised) as its
// one argument, and does not wait for it.
platform::Status velmo_open_app_window(std::string_view url);

struct WindowSize {
  double width = 0, height = 0;
  bool operator==(const WindowSize&) const = default;
};
// The size op "size" asks for: width or 1280 clamped to 320..7680, height or 800 clamped
// to 240..4320.
WindowSize window_ctl_size(std::optional<double> width, std::optional<double> height);
// The inner size of a new page-opened window: the same defaults, clamped to 480..7680 and
// 360..4320.
WindowSize new_window_size(std::optional<double> width, std::optional<double> height);

// The label's ASCII letters, digits, "_" and "-", at most 48 of them; "velmo-game" when
// none is given or none remains.
std::string window_label_filter(const std::optional<std::string>& label);

}  // namespace velmo
