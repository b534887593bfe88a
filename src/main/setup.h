// The setup hook: puts the process's lasting pieces in place and builds the main window.
#pragma once

#include <memory>
#include <string>

#include "framework/app.h"

namespace velmo {

// What start-up hands to the setup hook.
struct SetupCapture {
  std::string title;                                 // from window_title_for_locale
  std::shared_ptr<const std::string> start_address;  // lives for the whole process
};

// Runs once on the UI thread before any window exists: registers the UpdateSlot, runs the
// start-up hand-off, builds the main window with its page script, turns on its media
// settings and permission policy, and with the shared sign-in on starts the sign-out
// watch. Gives the main window's build error; a first address that begins with "http"
// but does not parse is a fatal stop.
fw::Status setup_main_window(fw::RunningApp& app, SetupCapture capture);

}  // namespace velmo
