#include "manifest/semver.h"

#include <charconv>

namespace manifest {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A number without leading zeros; what follows it is left in `rest`.
platform::Result<std::uint64_t> number(std::string_view& rest, std::string_view what) {
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  if (n == 0) return platform::fail("the " + std::string(what) + " version is not a number");
  if (n > 1 && rest[0] == '0') {
    return platform::fail("the " + std::string(what) + " version has a leading zero");
  }
  std::uint64_t value = 0;
  if (std::from_chars(rest.data(), rest.data() + n, value).ec != std::errc()) {
    return platform::fail("the " + std::string(what) + " version does not fit in 64 bits");
  }
  rest.remove_prefix(n);
  return value;
}

platform::Result<std::vector<std::string>> identifiers(std::string_view text, bool pre_release) {
  const std::string what = pre_release ? "pre-release" : "build";
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    if (id.empty()) return platform::fail("empty " + what + " identifier");
    for (char c : id) {
      if (!is_identifier_char(c)) {
        return platform::fail("invalid character \"" + std::string(1, c) + "\" in the " + what + " identifiers");
      }
    }
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return platform::fail("the numeric pre-release identifier \"" + std::string(id) + "\" has a leading zero");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

platform::Result<fw::SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return platform::fail("empty version");
  fw::SemVer v;
  std::string_view rest = text;
  std::uint64_t* const parts[] = {&v.major, &v.minor, &v.patch};
  static constexpr std::string_view kNames[] = {"major", "minor", "patch"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (!rest.starts_with('.')) {
        return platform::fail("expected \".\" before the " + std::string(kNames[i]) + " version");
      }
      rest.remove_prefix(1);
    }
    VELMO_ASSIGN_OR_RETURN(*parts[i], number(rest, kNames[i]));
  }
  const std::size_t plus = rest.find('+');
  std::string_view pre = rest.substr(0, plus);
  if (!pre.empty()) {
    if (pre[0] != '-') {
      return platform::fail("unexpected \"" + std::string(1, pre[0]) + "\" after the patch version");
    }
    VELMO_ASSIGN_OR_RETURN(v.pre, identifiers(pre.substr(1), true));
  }
  if (plus != std::string_view::npos) {
    VELMO_ASSIGN_OR_RETURN(v.build, identifiers(rest.substr(plus + 1), false));
  }
  return v;
}

}  // namespace manifest
