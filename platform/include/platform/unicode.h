// The few Unicode rules the product needs, over ICU. Plain ASCII rules stay in the callers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::unicode {

bool is_valid_utf8(std::string_view bytes);

// Removes characters with the White_Space property from both ends. Invalid UTF-8 is not
// white space, so it stops the trim.
std::string_view trim_white_space(std::string_view utf8);

// Full Unicode lower-casing (root locale), e.g. "İ" becomes "i̇". Input must be UTF-8.
std::string to_lower_full(std::string_view utf8);

// True for a printable character that is not grapheme-extending (no combining mark).
bool is_printable_not_extending(char32_t c);

// Byte length of the first n Unicode scalar values of valid UTF-8 (the whole text when
// it has fewer).
std::size_t prefix_bytes_of_scalars(std::string_view utf8, std::size_t n);

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (surrogates are written as they are: callers that
// must not produce them check first).
void append_utf8(std::string& out, char32_t cp);

}  // namespace platform::unicode
