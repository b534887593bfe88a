// The shell's one command handler and the application-page check.
#pragma once

#include "framework/command.h"

namespace velmo {

// Routes a call by name length, then bytes; false when the name is not served.
bool dispatch_command(fw::CommandCall call);
// The form stored in the AppBuilder.
bool dispatch_command_shim(fw::CommandCall call);

// True when the window is "main" and its page is on the built-in panel host over https.
// Callable on any thread (off the UI thread it waits for the page's current address).
bool is_app_page(const fw::WindowHandle& window);

}  // namespace velmo
