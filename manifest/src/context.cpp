// Placeholder until the manifest lands: an empty context.
#include "manifest/context.h"

namespace manifest {
fw::AssetTable embedded_assets() { return {}; }
fw::AppContext build_context(const fw::AssetTable&) { return {}; }
}  // namespace manifest
