// Host parsing on its own (platform/src/url_host.h): the address forms, the domain's ASCII
// form and what each parser refuses, without a URL around the host.
#include "url_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using platform::url::parse_host;

// A host as written in a URL, whether it is opaque, and its serialisation (nullptr: refused).
struct HostCase {
  const char* input;
  bool opaque;
  const char* serialised;
};

TEST(UrlHost, ParsesEachKindOfHost) {
  const HostCase cases[] = {
      // Domains: lower case, escapes decoded, full stops mapped, UTS 46 applied.
      {"Panel.Velmo.IO", false, "panel.velmo.io"},
      {"panel%2Evelmo.io", false, "panel.velmo.io"},
      {"b\xC3\xBC"
       "cher.example",
       false, "xn--bcher-kva.example"},
      {"<\xCC\xB8", false, "xn--gdh"},
      {"a b", false, nullptr},
      {"%00", false, nullptr},
      {"\xC2\xAD", false, nullptr},  // a soft hyphen maps to nothing: an empty host
      // A domain whose last label is a number must be an IPv4 address.
      {"0x7F.1", false, "127.0.0.1"},
      {"4294967295", false, "255.255.255.255"},
      {"4294967296", false, nullptr},
      {"1.2.3.4.5", false, nullptr},
      {"a.0x", false, nullptr},
      {"1.2.3.09", false, nullptr},
      {"0.0.0.0.", false, "0.0.0.0"},
      {"a.b1", false, "a.b1"},
      // IPv6 in brackets, compressed at the first longest run of zeros.
      {"[0:0:1:0:0:0:0:1]", false, "[0:0:1::1]"},
      {"[1:0:0:2:0:0:0:0]", false, "[1:0:0:2::]"},
      {"[::127.0.0.1]", false, "[::7f00:1]"},
      {"[::1", false, nullptr},
      {"[:1]", false, nullptr},
      {"[1::2::3]", false, nullptr},
      {"[::1.2.3]", false, nullptr},
      {"[::01.2.3.4]", false, nullptr},
      {"[1:2:3:4:5:6:7:8:9]", false, nullptr},
      {"[]", false, nullptr},
      // Opaque hosts keep their case and escape only C0 controls and non-ASCII bytes.
      {"Opaque%41\xC3\xA9", true, "Opaque%41%C3%A9"},
      {"[::1]", true, "[::1]"},
      {"a<b", true, nullptr},
      {"a%b", true, "a%b"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.input);
    std::string out = "kept:";
    const char* err = parse_host(c.input, c.opaque, out);
    if (c.serialised == nullptr) {
      EXPECT_NE(err, nullptr) << out;
      continue;
    }
    EXPECT_EQ(err, nullptr) << err;
    EXPECT_EQ(out, std::string("kept:") + c.serialised);
  }
}

TEST(UrlHost, AddressesReadAndWriteBack) {
  std::uint32_t v4 = 0;
  ASSERT_EQ(platform::url::parse_ipv4("192.0x00A80001", v4), nullptr);
  EXPECT_EQ(v4, 0xC0A80001u);
  std::string out;
  platform::url::serialize_ipv4(out, v4);
  EXPECT_EQ(out, "192.168.0.1");

  std::uint16_t v6[8];
  ASSERT_EQ(platform::url::parse_ipv6("0:0:0:0:0:ffff:c0a8:1", v6), nullptr);
  out.clear();
  platform::url::serialize_ipv6(out, v6);
  EXPECT_EQ(out, "::ffff:c0a8:1");
  const std::uint16_t zeros[8] = {};
  out.clear();
  platform::url::serialize_ipv6(out, zeros);
  EXPECT_EQ(out, "::");
}

TEST(UrlHost, EndsInANumberLooksAtTheLastLabel) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},    {"a.1", true},  {"a.1.", true}, {"a.0x", true}, {"a.0xG", false},
      {"a.09", true}, {"1.a", false}, {"", false},    {".", false},   {"a..", false},
  };
  for (const auto& [domain, ends] : cases) {
    EXPECT_EQ(platform::url::ends_in_a_number(domain), ends) << domain;
  }
}

}  // namespace
