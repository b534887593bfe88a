// Pieces shared by the manifest's sources.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace manifest {

namespace generated {
// Written by the build-time tools (manifest/tools).
std::span<const std::uint8_t> index_page_br();      // dist-stub/index.html, Brotli
std::span<const std::uint8_t> default_icon_rgba();  // desktop-icons/32x32.png, 32 x 32 RGBA
}  // namespace generated

// A constant of the program is invalid: writes what, the error and the call site
// to standard error and aborts. No input of the user can lead here. Called through
// MANIFEST_FATAL_CONSTANT, which names the call site (clang 14 lacks std::source_location).
[[noreturn]] void fatal_constant(std::string_view what, std::string_view error, const char* file, unsigned line);

}  // namespace manifest

#define MANIFEST_FATAL_CONSTANT(what, error) ::manifest::fatal_constant((what), (error), __FILE__, __LINE__)
