/*
 * Decides whether a locale name is Persian by comparing its lower-cased language part with a fixed
 * list of codes.
 */
#include "shared_signin/locale.h"

#include "platform/unicode.h"

namespace shared_signin {

bool is_persian_locale(std::string_view locale) {
  std::string_view text = platform::unicode::trim_white_space(locale);
  std::string_view language = text.substr(0, text.find_first_of("-.@_"));
  // The upper limit also keeps the loop inside lower; "FA_IR" is cut to "FA" and compared as "fa".
  if (language.size() < 2 || language.size() > 3) return false;
  char lower[3] = {};
  for (std::size_t i = 0; i < language.size(); ++i) {
    char c = language[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view code(lower, language.size());
  return code == "fa" || code == "fas" || code == "per" || code == "pes" || code == "prs";
}

}  // namespace shared_signin
