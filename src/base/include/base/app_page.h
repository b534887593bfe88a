// The application-page check and the built-in panel address: what the page commands of
// both the shell and its sign-in side ask before they act.
#pragma once

#include "framework/app.h"
#include "platform/result.h"
#include "platform/url.h"

namespace velmo {

// True when the window is "main" and its page is on the built-in panel host over https.
// Callable on any thread (off the UI thread it waits for the page's current address).
bool is_app_page(const fw::WindowHandle& window);

// The built-in panel address, parsed anew on each call.
platform::Result<platform::url::Url> builtin_panel_url();

// True when address is https on the host of panel (port, path, query and fragment aside).
bool on_panel_host(const platform::url::Url& address, const platform::url::Url& panel);

}  // namespace velmo
