// Placeholder until the shell's sign-in side lands: the switch reads as off.
#include "signin/signin.h"

#include <cstdio>

namespace velmo::signin {
bool shared_signin_enabled() { return false; }
std::string startup_handoff(std::string_view start_address) {
  // Writes the single start line the header promises, with the same prefix signin_log puts on its
  // lines.
  std::fputs("[velmo-signin] start: off\n", stderr);
  return std::string(start_address);
}
void velmo_signin_state(fw::CommandCall call) { call.reply.err("no"); }
void spawn_signin_mint(fw::CommandCall call) { call.reply.err("no"); }
void spawn_signin_share(fw::CommandCall call) { call.reply.err("no"); }
// Succeeds with the value false, where the other four page commands reply with an error: a page
// awaiting this one gets a result.
void spawn_signin_forget(fw::CommandCall call) { call.reply.ok(false); }
void spawn_signin_forget_here(fw::CommandCall call) { call.reply.err("no"); }
void start_signout_watch(const fw::WindowHandle&, std::string) {}
}  // namespace velmo::signin
