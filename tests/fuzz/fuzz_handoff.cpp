// The hand-off address pieces: the return path keeps a tail of the address behind exactly
// one leading "/"; percent-encoding leaves only unreserved bytes and escapes that decode
// back to the input; the hand-off address built from both stays on the panel site.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/unicode.h"
#include "platform/url.h"
#include "shared_signin/handoff.h"
#include "velmo/build_config.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not written
}

void check_return_path(std::string_view address) {
  const std::string path = shared_signin::sanitize_return_path(address);
  require(!path.empty() && path.front() == '/');
  require(path.size() == 1 || path[1] != '/');
  // Everything after the leading "/" is the end of the trimmed address, as typed.
  const std::string_view trimmed = platform::unicode::trim_white_space(address);
  require(trimmed.ends_with(std::string_view(path).substr(1)));
}

void check_pct_encode(std::string_view text) {
  const std::string encoded = shared_signin::pct_encode(text);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(encoded[i]);
    if (c != '%') {
      require(unreserved(c));
      decoded.push_back(static_cast<char>(c));
      continue;
    }
    require(i + 2 < encoded.size());
    const int high = hex_value(encoded[i + 1]), low = hex_value(encoded[i + 2]);
    require(high >= 0 && low >= 0);
    const unsigned char byte = static_cast<unsigned char>(high * 16 + low);
    require(!unreserved(byte));  // an unreserved byte is never escaped
    decoded.push_back(static_cast<char>(byte));
    i += 2;
  }
  require(decoded == text);
}

// Whatever the ticket and the path, the hand-off address stays on the panel site with
// both values in its query.
void check_handoff(std::string_view ticket, std::string_view path) {
  const auto address = platform::url::Url::parse(shared_signin::session_handoff_url(ticket, path));
  require(address.ok());
  require(address->protocol() == "https:" && address->host() == velmo::config::panel_host);
  require(address->pathname() == "/api/sso/session");
  require(address->query() ==
          "ticket=" + shared_signin::pct_encode(ticket) + "&next=" + shared_signin::pct_encode(path));
  require(!address->fragment());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_return_path(text);
  check_pct_encode(text);
  const auto half = text.size() / 2;
  check_handoff(text.substr(0, half), shared_signin::sanitize_return_path(text.substr(half)));
  return 0;
}
