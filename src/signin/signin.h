// The shell's side of the shared sign-in: the switch, the start-up hand-off, the page
// commands, the sign-out watcher and the focus check.
#pragma once

#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/command.h"

namespace velmo::signin {

// Off only when VELMO_SHARED_SIGNIN, trimmed, is exactly "0".
bool shared_signin_enabled();

// Runs once in the setup hook on the UI thread; gives the main window's first address.
std::string startup_handoff(std::string_view start_address);

// Page commands, called by the dispatcher with the admitted call.
void velmo_signin_state(fw::CommandCall call);       // synchronous, on the UI thread
void spawn_signin_mint(fw::CommandCall call);        // asynchronous
void spawn_signin_share(fw::CommandCall call);       // asynchronous
void spawn_signin_forget(fw::CommandCall call);      // asynchronous
void spawn_signin_forget_here(fw::CommandCall call); // asynchronous

// Registers the focus check on the main window and starts the watcher thread.
void start_signout_watch(const fw::WindowHandle& main_window, std::string start_address);

}  // namespace velmo::signin
