// The shell's side of the shared sign-in: the switch, the start-up hand-off, the page
// commands, the sign-out watcher and the focus check.
#pragma once

#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/command.h"

namespace velmo::signin {

// Off only when VELMO_SHARED_SIGNIN, trimmed of Unicode white space, is exactly "0"; unset
// or not valid UTF-8 is on. Read anew on every call.
bool shared_signin_enabled();

// Runs once in the setup hook on the UI thread, before the main window exists; gives the
// main window's first address: the panel site's hand-off address when a stored shared
// sign-in could be turned into a ticket, else a copy of start_address. Never fails; logs
// exactly one "start: ..." line. Holds the UI thread for up to the lock wait and two
// request time-outs.
std::string startup_handoff(std::string_view start_address);

// Page commands, called by the dispatcher with the admitted call; each replies exactly
// once. velmo_signin_state runs on the UI thread; the others start a task and return.
void velmo_signin_state(fw::CommandCall call);
void spawn_signin_mint(fw::CommandCall call);   // {access}
void spawn_signin_share(fw::CommandCall call);  // {ticket}
void spawn_signin_forget(fw::CommandCall call);
void spawn_signin_forget_here(fw::CommandCall call);

// Registers the focus check on the main window and starts the detached sign-out watcher
// thread, both with their own copy of the start address (never the hand-off address).
// Call it on the UI thread, only with the switch on. A thread that cannot be started is a
// fatal stop.
void start_signout_watch(const fw::WindowHandle& main_window, std::string start_address);

}  // namespace velmo::signin
