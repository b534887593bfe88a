// Operating-system helpers: error display texts and processes started with an argument
// vector (never through a shell), which inherit no descriptor beyond 0 to 2 (and 3 for a
// program run from an open file).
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
  // When set, the file open at this descriptor is run instead, and program is only argv[0]:
  // the child holds that file at 3 and runs "/proc/self/fd/3", so that a "#!" interpreter
  // can open it again. Nothing may hold the file open for writing.
  int program_fd = -1;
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
