// Process start-up: the command-line modes, the WebKit environment switches, the start
// address, the window title and the run of the application.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The shell's entry routine, called once from main on the main thread. Never returns: a
// command-line mode or the end of the event loop ends the process.
[[noreturn]] void run_shell(int argc, char** argv);

// Sets the environment variable name to "1" under the environment lock; a failure is a
// fatal stop.
void set_env_flag(const char* name);

// The start address: first_argument exactly as typed when it parses as an https address
// whose host equals the built-in panel address's host (port, path and query are not
// compared); else the built-in panel address. Text that is not valid UTF-8 never
// qualifies.
std::string start_address_for(std::optional<std::string_view> first_argument);

}  // namespace velmo
