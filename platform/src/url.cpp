// The URL API's accessors over the serialisation, and the origin.
#include "platform/url.h"

#include <string>

namespace platform::url {

// The getters of https://url.spec.whatwg.org/#url-class, each a view of the serialisation.
std::string_view Url::href() const { return href_; }

// https://url.spec.whatwg.org/#concept-url-origin, serialised
// (https://html.spec.whatwg.org/#ascii-serialisation-of-an-origin).
std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    std::string origin(protocol());
    origin += "//";
    origin += host();
    return origin;
  }
  if (s == "blob") {
    auto inner = Url::parse(pathname());
    if (inner.ok() && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
  }
  return "null";
}

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::protocol() const { return std::string_view(href_).substr(0, scheme_end_ + 1); }

std::string_view Url::username() const {
  if (!has_credentials_) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - scheme_end_ - 3);
}

std::string_view Url::password() const {
  if (!has_credentials_ || host_start_ - 1 <= username_end_) return {};
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - username_end_ - 1);
}

bool Url::has_host() const { return has_host_; }

std::string_view Url::hostname() const { return std::string_view(href_).substr(host_start_, host_end_ - host_start_); }

std::string_view Url::host() const { return std::string_view(href_).substr(host_start_, port_end_ - host_start_); }

std::optional<std::uint16_t> Url::port() const { return port_; }

std::string_view Url::port_text() const {
  if (!port_) return {};
  return std::string_view(href_).substr(host_end_ + 1, port_end_ - host_end_ - 1);
}

std::string_view Url::pathname() const {
  return std::string_view(href_).substr(path_start_, query_start_ - path_start_);
}

std::string_view Url::search() const {
  if (!has_query_ || fragment_start_ - query_start_ <= 1) return {};
  return std::string_view(href_).substr(query_start_, fragment_start_ - query_start_);
}

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return std::string_view(href_).substr(query_start_ + 1, fragment_start_ - query_start_ - 1);
}

std::string_view Url::hash() const {
  if (!has_fragment_ || href_.size() - fragment_start_ <= 1) return {};
  return std::string_view(href_).substr(fragment_start_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}

bool Url::has_opaque_path() const { return opaque_path_; }

bool Url::is_special() const { return special_; }

}  // namespace platform::url
