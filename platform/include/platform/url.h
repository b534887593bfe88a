// URL parser after the WHATWG URL Standard (basic URL parser, host parsing with UTS 46
// through ICU, IPv4 and IPv6 hosts, opaque hosts, percent-encode sets, serialisation).
// The accessors mirror the standard's URL API; all views point into the Url itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace url {

class Url {
 public:
  // Parse input (leading/trailing C0 control or space stripped, tab and newlines removed,
  // as the standard says) against an optional base. Failure text names the reason.
  static platform::Result<Url> parse(std::string_view input, const Url* base = nullptr);

  std::string_view href() const;      // the serialisation
  std::string origin() const;         // serialised origin, "null" for opaque origins
  std::string_view scheme() const;    // "https" (no ":")
  std::string_view protocol() const;  // "https:"
  std::string_view username() const;
  std::string_view password() const;
  bool has_host() const;               // host is not null (may be the empty host)
  std::string_view hostname() const;   // serialised host, "" when null; IPv6 keeps brackets
  std::string_view host() const;       // hostname plus ":" port when a port is set
  std::optional<std::uint16_t> port() const;  // none for no port or the scheme's default
  std::string_view port_text() const;  // "" or the decimal port
  std::string_view pathname() const;
  std::string_view search() const;     // "" or "?" + query
  std::optional<std::string_view> query() const;     // without "?", none when null
  std::string_view hash() const;       // "" or "#" + fragment
  std::optional<std::string_view> fragment() const;  // without "#", none when null
  bool has_opaque_path() const;
  bool is_special() const;

 private:
  Url() = default;
  friend class UrlParser;  // the implementation's parser state machine
  std::string href_;
  // Component boundaries inside href_ (see url.cpp).
  std::uint32_t scheme_end_ = 0, username_end_ = 0, host_start_ = 0, host_end_ = 0, port_end_ = 0,
                path_start_ = 0, query_start_ = 0, fragment_start_ = 0;
  std::optional<std::uint16_t> port_;
  bool has_host_ = false, has_query_ = false, has_fragment_ = false, opaque_path_ = false,
       special_ = false, has_credentials_ = false;
};

}  // namespace url
