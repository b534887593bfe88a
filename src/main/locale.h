// The locale rules read from the environment: the main window's title and the page's
// two-letter language hint.
#pragma once

#include <string>

namespace velmo {

// The Persian title when the user's interface language is Persian, else the English one.
// The locale is the first of LC_ALL, LC_MESSAGES, LANG that is not blank; none, "C",
// "POSIX" or "C.*" gives English; otherwise LANGUAGE's first non-blank entry (or the
// locale) decides.
std::string window_title_for_locale();

// The first of LC_ALL, LC_MESSAGES, LANG whose value, cut at the first "_", ".", "-" or
// "@" and fully lower-cased, is exactly two bytes; else the empty text. Not trimmed.
std::string boot_language();

}  // namespace velmo
