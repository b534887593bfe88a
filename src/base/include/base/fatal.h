// The one way the shell stops on a state it cannot go on from.
#pragma once

#include <string_view>

namespace velmo {

// Writes text and a line feed to standard error and aborts, without further clean-up.
// Only for states that no input of the user produces.
[[noreturn]] void fatal_stop(std::string_view text);

}  // namespace velmo
