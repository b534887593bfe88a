// The shell's one command handler and the application-page check.
#pragma once

#include "framework/command.h"
#include "platform/result.h"
#include "platform/url.h"

namespace velmo {

// Routes a call by name length, then bytes; false when the name is not served (the call is
// released unanswered and the layer answers it). Synchronous commands have replied when it
// returns; asynchronous ones reply from their task. UI thread.
bool dispatch_command(fw::CommandCall call);
// The form stored in the AppBuilder.
bool dispatch_command_shim(fw::CommandCall call);

// True when the window is "main" and its page is on the built-in panel host over https.
// Callable on any thread (off the UI thread it waits for the page's current address).
bool is_app_page(const fw::WindowHandle& window);

// The built-in panel address, parsed anew on each call.
platform::Result<url::Url> builtin_panel_url();

// True when address is https on the host of panel (port, path, query and fragment aside).
bool on_panel_host(const url::Url& address, const url::Url& panel);

}  // namespace velmo
