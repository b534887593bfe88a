// Pieces of the shell's sign-in side shared by its source files and its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/command.h"
#include "platform/result.h"
#include "shared_signin/context.h"

namespace velmo::signin {

using shared_signin::SigninError;

// Writes "[velmo-signin] " + message + "\n" to standard error in one write. Never pass a
// token, ticket or record text.
void signin_log(std::string_view message);

// The blocking tasks of the page commands, for the task runtime's blocking pool. Each
// builds its own SigninContext on the given folder and logs its one outcome line.
// mint: access text -> ticket -> client session -> shared record ("mint: ...").
platform::Result<void, SigninError> signin_mint_task(std::filesystem::path folder, std::string access);
// share: ticket -> client session -> shared record ("adopt: ...").
platform::Result<void, SigninError> signin_adopt_task(std::filesystem::path folder, std::string ticket);
// forget everywhere: true when a valid record was removed ("forget: ...").
platform::Result<bool, SigninError> signin_forget_task(std::filesystem::path folder);

// Both forget commands: false with the switch off, else signin_forget_task on the
// blocking pool; the error is the failure's word, or "worker". Call it from a task.
platform::Result<bool> forget_shared();

// Notes marker as acted on when it is newer than LAST_SEEN_SIGNED_OUT_AT; true when this
// call noted it. Of concurrent callers with the same new marker exactly one gets true.
bool take_new_signout(std::int64_t marker);

// Signs the main window out locally when the sign-out marker rose: clears its website
// data and loads start. False once the page view no longer answers or the navigation
// failed. Callable on any thread.
bool check_signed_out_elsewhere(const fw::WindowHandle& window, std::string_view start);

// The watcher's body: a check every 1.5 s until one returns false.
void signin_watch_loop(const fw::WindowHandle& window, std::string_view start);

// The main window's event handler: runs the check when the window gains the focus.
// Runs on the UI thread.
void signin_focus_check(const fw::WindowHandle& window, std::string_view start, const fw::WindowEvent& event);

}  // namespace velmo::signin
