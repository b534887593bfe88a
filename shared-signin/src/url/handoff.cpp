#include "shared_signin/handoff.h"

#include "platform/unicode.h"
#include "velmo/build_config.h"

namespace shared_signin {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Appends the encoding of text; out must have room for 3 bytes per input byte, so it
// never grows here.
void append_pct_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0xf]};
      out.append(escaped, 3);
    }
  }
}

}  // namespace

std::string pct_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  append_pct_encoded(out, text);
  return out;
}

std::string sanitize_return_path(std::string_view address) {
  std::string_view text = platform::unicode::trim_white_space(address);
  if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) text.remove_prefix(scheme_end + 3);
  auto start = text.find_first_of("/?#");
  if (start == std::string_view::npos) return "/";
  text.remove_prefix(start);
  // Fold any run of leading slashes into the one the path begins with.
  auto first_other = text.find_first_not_of('/');
  if (first_other == std::string_view::npos) return "/";
  if (first_other > 0) text.remove_prefix(first_other - 1);

  std::string out;
  out.reserve(text.size() + 1);
  if (text.front() != '/') out.push_back('/');
  out.append(text);
  return out;
}

std::string session_handoff_url(std::string_view ticket, std::string_view return_path) {
  static constexpr std::string_view kPage = "/api/sso/session?ticket=";
  static constexpr std::string_view kNext = "&next=";
  std::string out;
  out.reserve(velmo::config::panel_origin.size() + kPage.size() + kNext.size() +
              3 * (ticket.size() + return_path.size()));
  out.append(velmo::config::panel_origin).append(kPage);
  append_pct_encoded(out, ticket);
  out.append(kNext);
  append_pct_encoded(out, return_path);
  return out;
}

}  // namespace shared_signin
