#include "signin/signin.h"

#include "platform/env.h"
#include "platform/unicode.h"

namespace velmo::signin {

bool shared_signin_enabled() {
  // Read anew on every call: the process never changes it, so all calls of a run agree.
  auto value = platform::env::text("VELMO_SHARED_SIGNIN");
  if (!value) return true;
  return platform::unicode::trim_white_space(*value) != "0";
}

}  // namespace velmo::signin
