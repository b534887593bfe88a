// Code points and percent-encoding that the URL parser and the host parser share
// (internal to platform; the public sets are platform/url.h's EncodeSet).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace platform::url {

// The EOF code point of the standard's pointer arithmetic.
constexpr int kEof = -1;

inline bool is_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_hex(int c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
inline int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// https://url.spec.whatwg.org/#percent-encoded-bytes: one bit per percent-encode set, so
// that one table answers for all of them.
enum : std::uint8_t {
  kC0Bit = 1,
  kFragmentBit = 2,
  kQueryBit = 4,
  kSpecialQueryBit = 8,
  kPathBit = 16,
  kUserinfoBit = 32,
  kComponentBit = 64,
};

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E) t[c] = 0x7F;
  }
  add(" \"<>`", kFragmentBit);
  add(" \"#<>", kQueryBit | kSpecialQueryBit | kPathBit | kUserinfoBit | kComponentBit);
  add("'", kSpecialQueryBit);
  add("?^`{}", kPathBit | kUserinfoBit | kComponentBit);
  add("/:;=@[\\]|", kUserinfoBit | kComponentBit);
  add("$%&+,", kComponentBit);
  return t;
}
inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

constexpr std::uint8_t bit_of(EncodeSet set) {
  switch (set) {
    case EncodeSet::C0Control: return kC0Bit;
    case EncodeSet::Fragment: return kFragmentBit;
    case EncodeSet::Query: return kQueryBit;
    case EncodeSet::SpecialQuery: return kSpecialQueryBit;
    case EncodeSet::Path: return kPathBit;
    case EncodeSet::Userinfo: return kUserinfoBit;
    case EncodeSet::Component: return kComponentBit;
  }
  return kC0Bit;
}

// https://url.spec.whatwg.org/#string-utf-8-percent-encode (the bytes are UTF-8 already):
// appends runs of bytes that need no escape in one go.
inline void encode_into(std::string& out, std::string_view bytes, std::uint8_t bit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!(kEncodeTable[b] & bit)) continue;
    out.append(bytes.data() + run, i - run);
    const char escape[3] = {'%', kHex[b >> 4], kHex[b & 15]};
    out.append(escape, 3);
    run = i + 1;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

inline void append_decimal(std::string& out, std::uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += digits[--n];
}

// https://url.spec.whatwg.org/#percent-decode: "%" and two hexadecimal digits become that byte;
// any other "%" stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace platform::url
