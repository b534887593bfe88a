// The update chunk decoder against a plain one-byte-at-a-time reading of the same rules,
// and the installer name cleaner against the properties of a name it may give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/update.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Standard alphabet; tab, LF, CR and space skipped; the first "=" ends; else a failure.
std::optional<std::vector<std::uint8_t>> plain_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    const auto sextet = kAlphabet.find(c);
    if (sextet == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

bool name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// True when name can be picked out of text in order (a subsequence).
bool picked_from(std::string_view name, std::string_view text) {
  std::size_t at = 0;
  for (char c : text)
    if (at < name.size() && name[at] == c) ++at;
  return at == name.size();
}

void check_decode(std::string_view text) {
  const auto decoded = velmo::base64_decode_chunk(text);
  const auto expected = plain_decode(text);
  require(decoded.ok() == expected.has_value());
  if (!decoded) {
    require(decoded.error() == "bad base64");
    return;
  }
  require(decoded->size <= text.size() / 4 * 3 + 3);
  require(decoded->bytes().size() == expected->size());
  for (std::size_t i = 0; i < expected->size(); ++i) require(decoded->bytes()[i] == (*expected)[i]);
}

void check_name(std::string_view text) {
  const auto name = velmo::installer_file_name(text);
  std::string_view last = text;
  if (const auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last.remove_prefix(cut + 1);
  if (!name) {
    // Only an empty or overlong result is refused: a lone allowed letter or digit gives a name.
    for (char c : last) require(!(name_byte(c) && c != '.') || last.size() > 128);
    return;
  }
  require(!name->empty() && name->size() <= 128);
  require(name->front() != '.' && name->back() != '.');
  for (char c : *name) require(name_byte(c));
  require(picked_from(*name, last));
  require(velmo::installer_file_name(*name) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_decode(text);
  check_name(text);
  return 0;
}
