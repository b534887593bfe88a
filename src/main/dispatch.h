// The shell's one command handler.
#pragma once

#include "framework/command.h"

namespace velmo {

// Routes a call by name length, then bytes; false when the name is not served (the call is
// released unanswered and the layer answers it). Synchronous commands have replied when it
// returns; asynchronous ones reply from their task. UI thread.
bool dispatch_command(fw::CommandCall call);
// The form stored in the AppBuilder.
bool dispatch_command_shim(fw::CommandCall call);

}  // namespace velmo
