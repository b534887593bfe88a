// Host parsing after the URL Standard (https://url.spec.whatwg.org/#host-parsing) and host
// serialising (#host-serializing), internal to platform and tested on its own. Each parser
// appends the serialised host to out and gives nullptr, or gives the reason it failed (then
// out holds a partial result). Input is UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::url {

// A host of a special URL (a domain or an IP address; opaque false) or of another URL with
// an authority (opaque true), percent-escapes as written in the URL.
const char* parse_host(std::string_view input, bool opaque, std::string& out);

// A percent-decoded domain in its ASCII form: lower case, UTS 46 applied.
const char* domain_to_ascii(std::string_view domain, std::string& out);

// Whether the last label of an ASCII domain is a number, so that it must be an IPv4 address.
bool ends_in_a_number(std::string_view domain);

const char* parse_ipv4(std::string_view input, std::uint32_t& address);
void serialize_ipv4(std::string& out, std::uint32_t address);

// input without the brackets; out without them either.
const char* parse_ipv6(std::string_view input, std::uint16_t (&address)[8]);
void serialize_ipv6(std::string& out, const std::uint16_t (&address)[8]);

const char* parse_opaque_host(std::string_view input, std::string& out);

}  // namespace platform::url
