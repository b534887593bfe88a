// Operating-system helpers: error display texts and processes started with an argument
// vector (never through a shell), which inherit no descriptor beyond 0 to 2.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::os {

// The C library's description of errnum followed by " (os error N)".
std::string error_text(int errnum);

enum class Stdio { Inherit, Null };

struct Command {
  std::string program;            // a name (searched on PATH) or a path
  std::vector<std::string> args;  // without the program name
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
};

// Starts the process and waits for it; gives its exit status (128 + signal when killed),
// or the start failure's text.
Result<int> run_and_wait(const Command& command);

// Starts the process and lets it run on by itself (a thread of its own reaps it; when that
// thread cannot be started, neither is the process); gives the start failure's text.
Status spawn_detached(const Command& command);

// The path of the running executable (/proc/self/exe).
Result<std::string> current_exe();

}  // namespace platform::os
