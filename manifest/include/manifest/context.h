// The application manifest compiled into the program: identity, embedded start page,
// default window icon, permission manifests and the resolved command access table.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "framework/context.h"

namespace manifest {

// The embedded assets ("/index.html", Brotli-compressed at build time).
fw::AssetTable embedded_assets();

// Builds the whole AppContext from constants (no files, no decompression): the settings,
// the permission manifests, the access table, then the assembly. A constant that fails to
// compile stops the process with a fatal error naming the error and where it happened.
fw::AppContext build_context(const fw::AssetTable& assets);

// The eleven permission manifests, keyed "__app-acl__", "core" and "core:" + plugin.
std::map<std::string, fw::PermissionManifest> build_permission_manifests();

// The resolved capability: the 20 application commands and the 92 core commands of the
// core default groups, each with the same four grants (local pages; the panel site, the
// second site and any host under the maker's domain over https) for the windows "main",
// "velmo-tessel-*" and "private-*". Every key compiles its own patterns.
fw::CommandAccessTable build_access_table();

}  // namespace manifest
