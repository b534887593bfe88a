// The two command-line sign-in modes. They run on the main thread before anything of
// the user interface exists, and ignore the VELMO_SHARED_SIGNIN switch.
#pragma once

#include <string>
#include <vector>

namespace velmo {

// Looks for "--velmo-signin-state" and "--velmo-signout" as whole arguments anywhere in
// args (the program name included; the state report wins when both are given). A mode
// prints its one line and ends the process (status 0, or 2 for a failed sign-out); with
// no flag present it returns and start-up goes on.
void run_signin_cli_modes(const std::vector<std::string>& args);

}  // namespace velmo
