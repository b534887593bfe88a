// The locale check behind the window title.
#pragma once

#include <string_view>

namespace shared_signin {

// True when the text, trimmed of Unicode white space, has a language part (up to the
// first "-", ".", "@" or "_", ASCII letters lower-cased) of "fa", "fas", "per", "pes" or
// "prs".
bool is_persian_locale(std::string_view locale);

}  // namespace shared_signin
