// Writes constant bytes as a C++ source that defines
//   std::span<const std::uint8_t> manifest::generated::NAME()
// for the build-time tools of the manifest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

namespace manifest_tools {

inline bool write_byte_source(const std::string& out_path, std::string_view function, std::string_view origin,
                              std::span<const std::uint8_t> bytes) {
  std::ostringstream text;
  text << "// Generated from " << origin << " when the program is built; do not edit.\n"
       << "#include <cstdint>\n#include <span>\n\nnamespace manifest::generated {\nnamespace {\n"
       << "constexpr std::uint8_t kBytes[" << bytes.size() << "] = {";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text << (i % 16 == 0 ? "\n  " : " ") << "0x" << kHex[bytes[i] >> 4] << kHex[bytes[i] & 15] << ',';
  }
  text << "\n};\n}  // namespace\n\nstd::span<const std::uint8_t> " << function
       << "() { return kBytes; }\n\n}  // namespace manifest::generated\n";

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << text.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", out_path.c_str());
    return false;
  }
  return true;
}

}  // namespace manifest_tools
