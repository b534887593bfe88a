// Pieces shared by the manifest's sources.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>

namespace manifest {

namespace generated {
// Written by the build-time tools (manifest/tools).
std::span<const std::uint8_t> index_page_br();      // dist-stub/index.html, Brotli
std::span<const std::uint8_t> default_icon_rgba();  // desktop-icons/32x32.png, 32 x 32 RGBA
}  // namespace generated

// A constant of the program is invalid: writes what, the error and the call site
// to standard error and aborts. No input of the user can lead here.
[[noreturn]] void fatal_constant(std::string_view what, std::string_view error,
                                 std::source_location where = std::source_location::current());

}  // namespace manifest
