// forget_everywhere with the revocation aimed at a given origin; the public function
// passes the build's panel site origin, tests a loopback stand-in.
#pragma once

#include <string_view>

#include "shared_signin/context.h"

namespace shared_signin::detail {

platform::Result<bool, SigninError> forget_everywhere(const SigninContext& context, std::string_view origin);

}  // namespace shared_signin::detail
