// Parses the input alone and against a fixed base. Every result must be ASCII, must read back
// as itself, and its components must put the serialisation back together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check(const platform::url::Url& u) {
  for (char c : u.href()) require(static_cast<unsigned char>(c) - 0x20u < 0x5Fu);
  auto again = platform::url::Url::parse(u.href());
  require(again.ok());
  require(again->href() == u.href());
  require(again->origin() == u.origin());

  std::string whole(u.protocol());
  if (u.has_host()) {
    whole += "//";
    if (!u.username().empty() || !u.password().empty()) {
      whole += u.username();
      if (!u.password().empty()) whole.append(":").append(u.password());
      whole += "@";
    }
    whole += u.host();
  } else if (!u.has_opaque_path() && u.pathname().substr(0, 2) == "//") {
    whole += "/.";
  }
  whole += u.pathname();
  if (u.query()) whole.append("?").append(*u.query());
  if (u.fragment()) whole.append("#").append(*u.fragment());
  require(whole == u.href());
  require(u.host().substr(0, u.hostname().size()) == u.hostname());
  require(u.port().has_value() == !u.port_text().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::url::Url base =
      std::move(platform::url::Url::parse("https://user:pass@example.org:8080/a/b/c?q=1#f").value());
  static const platform::url::Url file_base = std::move(platform::url::Url::parse("file:///C:/dir/file").value());
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const platform::url::Url* b : {static_cast<const platform::url::Url*>(nullptr), &base, &file_base}) {
    auto parsed = platform::url::Url::parse(input, b);
    if (parsed.ok()) check(*parsed);
  }
  return 0;
}
