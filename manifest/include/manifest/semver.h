// Semantic versions as semver.org 2.0.0 writes them: MAJOR.MINOR.PATCH, then optionally
// "-" and dot-separated pre-release identifiers, then optionally "+" and dot-separated
// build identifiers.
#pragma once

#include <string_view>

#include "framework/context.h"
#include "platform/result.h"

namespace manifest {

// Numbers are decimal without leading zeros and fit in 64 bits; identifiers are
// non-empty runs of A-Z a-z 0-9 "-", and numeric pre-release identifiers have no leading
// zeros. The error text names what is wrong.
platform::Result<fw::SemVer> parse_semver(std::string_view text);

}  // namespace manifest
