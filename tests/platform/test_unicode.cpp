/*
 * Checks UTF-8 validation and repair, white-space trimming, lower-casing, a printability test for
 * single code points, and the byte length of a string's first n scalar values. Each test walks a
 * table of inputs paired with exact expected results, so most new cases are one more row.
 * Non-ASCII text is mostly spelled as byte escapes, which lets malformed sequences sit beside
 * well-formed ones and makes the comparisons byte for byte. The tests share no changing state and
 * can run in any order.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace unicode = platform::unicode;

namespace {

struct Utf8Case {
  const char* what;
  // Built from a plain literal this stops at the first NUL, so the row with an embedded NUL passes
  // its length: without the 3, "a\0b" would be just "a".
  std::string bytes;
  bool valid;
  // Equal to the input when it is valid. Otherwise each longest prefix that could still have begun
  // a sequence becomes one U+FFFD: F0 9F 98 is a good start cut short and gives one, while in E0
  // 80 AF the 80 cannot follow E0, so each byte gives its own, three in all.
  std::string lossy;  // to_utf8_lossy of the bytes
};

// A std::string, not a bare literal, so that R + R in the table concatenates.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Unicode, ValidityAndLossyReplacement) {
  // A hex escape swallows every hex digit after it, so "\x80" and "b" are separate literals;
  // joined, they would read as the single escape \x80b.
  const Utf8Case cases[] = {
      {"empty", "", true, ""},
      {"ascii with NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"first after surrogates U+E000", "\xEE\x80\x80", true, "\xEE\x80\x80"},
      {"overlong slash C0 AF", "\xC0\xAF", false, R + R},
      {"overlong C1 BF", "\xC1\xBF", false, R + R},
      {"overlong three-byte E0 80 AF", "\xE0\x80\xAF", false, R + R + R},
      {"overlong four-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF", false, R + R + R + R},
      {"surrogate U+D800", "\xED\xA0\x80", false, R + R + R},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false, R + R + R},
      {"above U+10FFFF: F4 90 80 80", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"lead F5", "\xF5\x80\x80\x80", false, R + R + R + R},
      {"lone continuation",
       "a\x80"
       "b",
       false, "a" + R + "b"},
      {"truncated four-byte sequence is one replacement",
       "\xF0\x9F\x98"
       "z",
       false, R + "z"},
      {"truncated at the end", "x\xE2\x82", false, "x" + R},
      {"FF byte", "\xFF", false, R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::is_valid_utf8(c.bytes), c.valid) << c.what;
    EXPECT_EQ(unicode::to_utf8_lossy(c.bytes), c.lossy) << c.what;
  }
}

TEST(Unicode, TrimWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  fa_IR  ", "fa_IR"},
      {"\xC2\xA0x\xC2\x85", "x"},  // NO-BREAK SPACE, NEXT LINE
      {"\xE3\x80\x80"
       "a b\xE2\x80\xA8",
       "a b"},  // IDEOGRAPHIC SPACE, LINE SEPARATOR
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // ZERO WIDTH SPACE is not White_Space
      {"\xEF\xBB\xBF"
       "x",
       "\xEF\xBB\xBF"
       "x"},                   // nor is the byte-order mark
      {" \xFF x ", "\xFF x"},  // invalid bytes stop the trim
      {" x \x80", "x \x80"},
      {" \xE2\x80", "\xE2\x80"},  // a truncated sequence at the end
      {"0", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::trim_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, ToLowerFull) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"FR_fr", "fr_fr"},
      {"\xC4\xB0", "i\xCC\x87"},                   // İ becomes i and COMBINING DOT ABOVE (root, not Turkish)
      {"I", "i"},                                  // no dotless ı either
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},    // ΣΑ
      {"\xE1\xBA\x9E", "\xC3\x9F"},                // capital sharp s
      {"\xD9\x81\xD8\xA7", "\xD9\x81\xD8\xA7"},    // Persian letters have no case
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::to_lower_full(c.in), c.out) << c.in;
  // The one expanding mapping, many times over, still comes out whole.
  std::string many, lowered;
  // Each round adds 2 bytes of input and 3 of expected output, so 2000 bytes must grow to 3000; a
  // result buffer sized from the input would be too small.
  for (int i = 0; i < 1000; ++i) many += "\xC4\xB0", lowered += "i\xCC\x87";
  EXPECT_EQ(unicode::to_lower_full(many), lowered);
}

TEST(Unicode, PrintableNotExtending) {
  const struct {
    // Wide enough for values that are not scalar values at all, such as the surrogate 0xD800 and
    // 0x110000, which must be answered with false.
    char32_t c;
    bool expected;
  } cases[] = {
      {U'a', true},    {U' ', true},    {U'~', true},      {0x00E9, true},    {0x0641, true},  // é, ف
      {0x1F600, true}, {0x4E2D, true},  {0x10FFFD, false},                                     // private use
      {0x0000, false}, {0x001B, false}, {0x007F, false},   {0x0085, false},                    // controls
      {0x00A0, false}, {0x3000, false}, {0x2028, false},   {0x2029, false},                    // separators
      {0x200B, false}, {0x200D, false}, {0xFEFF, false},   {0x00AD, false},                    // format
      {0x0301, false}, {0x0307, false}, {0x064B, false},   {0x200C, false},                    // grapheme extending
      {0xD800, false}, {0xE000, false}, {0x0378, false},   {0x110000, false},
  };
  // The cast and std::hex make a failure name the code point as a hex number.
  for (const auto& c : cases)
    EXPECT_EQ(unicode::is_printable_not_extending(c.c), c.expected) << std::hex << static_cast<unsigned>(c.c);
}

TEST(Unicode, PrefixBytesOfScalars) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  // A count past the end is clamped to the whole string, so 5 and 400 both give 10; 3 gives 1 + 2
  // + 3 = 6.
  const struct { std::size_t n, bytes; } cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 10}, {5, 10}, {400, 10}};
  for (const auto& c : cases) EXPECT_EQ(unicode::prefix_bytes_of_scalars(mixed, c.n), c.bytes) << c.n;

  // 400 astral characters are 400 scalar values (800 UTF-16 units) and stay whole.
  std::string astral;
  // One character more than is asked for, so the limit really cuts: 400 * 4 = 1600 of 1604 bytes.
  for (int i = 0; i < 401; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_EQ(unicode::prefix_bytes_of_scalars(astral, 400), 1600u);
}

}  // namespace
