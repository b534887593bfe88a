// The application manifest compiled into the program: identity, embedded start page,
// default window icon, permission manifests and the resolved command access table.
#pragma once

#include "framework/context.h"

namespace manifest {

// The embedded assets ("/index.html", Brotli-compressed at build time).
fw::AssetTable embedded_assets();

// Builds the whole AppContext from constants (no files, no decompression).
fw::AppContext build_context(const fw::AssetTable& assets);

}  // namespace manifest
