#include "platform/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

namespace platform::unicode {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Decoded {
  char32_t scalar;   // kInvalid when the bytes at the position are not a scalar value
  std::size_t size;  // bytes taken: the sequence, or the maximal invalid subpart (at least 1)
};
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the sequence at bytes[i] after the Unicode well-formed table (no overlongs, no
// surrogates, nothing above U+10FFFF). On failure, size is the longest prefix that could
// have begun a valid sequence, so that one U+FFFD replaces it (the W3C/Unicode practice).
Decoded decode(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) return {kInvalid, k};
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {kInvalid, k};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, need + 1};
}

bool is_white_space(char32_t c) {
  return c != kInvalid && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode(bytes, i);
    if (d.scalar == kInvalid) return false;
    i += d.size;
  }
  return true;
}

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t start = 0;
  while (start < utf8.size()) {
    const Decoded d = decode(utf8, start);
    if (!is_white_space(d.scalar)) break;
    start += d.size;
  }
  std::size_t end = utf8.size();
  while (end > start) {
    // The last scalar begins at the nearest byte before end that is not a continuation byte.
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(utf8[lead]) & 0xC0) == 0x80) --lead;
    const Decoded d = decode(utf8, lead);
    if (lead + d.size != end || !is_white_space(d.scalar)) break;
    end = lead;
  }
  return utf8.substr(start, end - start);
}

std::string to_lower_full(std::string_view utf8) {
  const std::string valid = is_valid_utf8(utf8) ? std::string(utf8) : to_utf8_lossy(utf8);
  UErrorCode status = U_ZERO_ERROR;
  // "" is ICU's root locale: no language-specific rules (Turkish dotless i and the like).
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status) || valid.size() > INT32_MAX / 2) return valid;
  // Lower-casing grows UTF-8 by at most half (U+0130 takes two bytes and gives three); the
  // second pass is only a guard.
  std::string out(valid.size() + valid.size() / 2 + 1, '\0');
  for (int pass = 0; pass < 2; ++pass) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                           static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) break;
    out.resize(static_cast<std::size_t>(n));
    if (U_SUCCESS(status)) return out;
  }
  return valid;
}

bool is_printable_not_extending(char32_t c) {
  if (c > 0x10FFFF) return false;
  const auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    case U_SPACE_SEPARATOR: return c == U' ';
    default: return !u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
  }
}

std::size_t prefix_bytes_of_scalars(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < utf8.size(); ++count) i += decode(utf8, i).size;
  return i;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode(bytes, i);
    out.append(d.scalar == kInvalid ? kReplacement : bytes.substr(i, d.size));
    i += d.size;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace platform::unicode
