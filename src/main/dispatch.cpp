// Placeholder until the dispatcher lands: serves nothing.
#include "main/dispatch.h"

#include <utility>

namespace velmo {
bool dispatch_command(fw::CommandCall) { return false; }
bool dispatch_command_shim(fw::CommandCall call) { return dispatch_command(std::move(call)); }
bool is_app_page(const fw::WindowHandle&) { return false; }
}  // namespace velmo
