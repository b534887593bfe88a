// URL parser after the WHATWG URL Standard (basic URL parser, host parsing with UTS 46
// through ICU, IPv4 and IPv6 hosts, opaque hosts, percent-encode sets, serialisation).
// The accessors mirror the standard's URL API; all views point into the Url itself.
// Parsing is one pass over the input and costs time linear in its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::url {

class Url {
 public:
  // Parse input (leading/trailing C0 control or space stripped, tab and newlines removed,
  // as the standard says) against an optional base. Failure text names the reason.
  // Input that is not valid UTF-8 is read with every invalid sequence as U+FFFD.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  std::string_view href() const;      // the serialisation (always ASCII)
  std::string origin() const;         // serialised origin, "null" for opaque origins
  std::string_view scheme() const;    // "https" (no ":"), lower case
  std::string_view protocol() const;  // "https:"
  std::string_view username() const;  // percent-encoded
  std::string_view password() const;  // percent-encoded
  bool has_host() const;              // host is not null (may be the empty host)
  // The serialised host, "" when null: a domain in lower-case ASCII (IDNA applied), an IPv4
  // address in dotted decimal, an IPv6 address compressed and in brackets ("[::1]"), or an
  // opaque host percent-encoded. Compare hosts by these bytes.
  std::string_view hostname() const;
  std::string_view host() const;                     // hostname plus ":" port when a port is set
  std::optional<std::uint16_t> port() const;         // none for no port or the scheme's default
  std::string_view port_text() const;                // "" or the decimal port
  std::string_view pathname() const;                 // path serialisation (the opaque path as is)
  std::string_view search() const;                   // "" or "?" + query ("" for an empty query too)
  std::optional<std::string_view> query() const;     // without "?", none when null
  std::string_view hash() const;                     // "" or "#" + fragment ("" for an empty one too)
  std::optional<std::string_view> fragment() const;  // without "#", none when null
  bool has_opaque_path() const;
  bool is_special() const;  // ftp, file, http, https, ws or wss

 private:
  Url() = default;
  friend class UrlParser;  // the implementation's parser state machine
  std::string href_;
  // Component boundaries inside href_: scheme_end_ is the ":" after the scheme; the username
  // runs from scheme_end_ + 3 to username_end_, the password from username_end_ + 1 to
  // host_start_ - 1; the port text follows host_end_ + 1 up to port_end_; path_start_ is
  // after port_end_ (by the "/." that keeps a hostless "//" path from reading as a host);
  // query_start_ is the "?" (or the path's end), fragment_start_ the "#" (or the end).
  std::size_t scheme_end_ = 0, username_end_ = 0, host_start_ = 0, host_end_ = 0, port_end_ = 0, path_start_ = 0,
              query_start_ = 0, fragment_start_ = 0;
  std::optional<std::uint16_t> port_;
  bool has_host_ = false, has_query_ = false, has_fragment_ = false, opaque_path_ = false, special_ = false,
       has_credentials_ = false;
};

// The percent-encode sets. Each byte outside printable ASCII (below 0x20 or above 0x7E) is in
// every set; Fragment, Query and SpecialQuery add a few characters each; Path adds to Query,
// Userinfo to Path and Component to Userinfo. Component leaves only ASCII letters, digits and
// "-._~!'()*" as they are (as encodeURIComponent does): the set for a value placed inside a
// component of another URL.
enum class EncodeSet : std::uint8_t {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
};

// Appends bytes to out, every byte of the set as "%" and two upper-case hexadecimal digits.
void percent_encode(std::string_view bytes, EncodeSet set, std::string& out);

}  // namespace platform::url
