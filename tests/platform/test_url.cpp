// The URL parser's accessors as callers use them (host checks, ports, optional query and
// fragment), the percent-encode sets, input repair and hostile input sizes. The
// web-platform-tests data set (test_url_wpt.cpp) covers the parsing rules themselves.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/url.h"
#include "velmo/build_config.h"

namespace {

using platform::url::Url;

Url parse_ok(std::string_view input, const Url* base = nullptr) {
  auto r = Url::parse(input, base);
  EXPECT_TRUE(r.ok()) << input << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : std::move(Url::parse("about:blank").value());
}

std::string repeat(std::string_view s, std::size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

struct AccessorCase {
  const char* input;
  const char* base;
  const char* href;
  const char* origin;
  bool has_host;
  const char* hostname;
  const char* host;
  std::optional<std::uint16_t> port;
  const char* pathname;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
  bool opaque_path;
};

// Hosts are what decides which pages may call commands; each case is a shape that could
// make a host check read the wrong part of an address.
const AccessorCase kAccessorCases[] = {
    // A backslash ends the authority of a special URL: the "@" is in the path.
    {"https://evil.example\\@panel.velmo.io/", nullptr, "https://evil.example/@panel.velmo.io/", "https://evil.example",
     true, "evil.example", "evil.example", std::nullopt, "/@panel.velmo.io/", std::nullopt, std::nullopt, false},
    // The host follows the last "@"; everything before it is userinfo.
    {"https://panel.velmo.io@evil.example:8443/x", nullptr, "https://panel.velmo.io@evil.example:8443/x",
     "https://evil.example:8443", true, "evil.example", "evil.example:8443", 8443, "/x", std::nullopt, std::nullopt,
     false},
    {"https://a@b@panel.velmo.io/", nullptr, "https://a%40b@panel.velmo.io/", "https://panel.velmo.io", true,
     "panel.velmo.io", "panel.velmo.io", std::nullopt, "/", std::nullopt, std::nullopt, false},
    // Case, the default port and an empty query and fragment.
    {"HTTPS://PANEL.Velmo.IO:443/app/sentrix?#", nullptr, "https://panel.velmo.io/app/sentrix?#",
     "https://panel.velmo.io", true, "panel.velmo.io", "panel.velmo.io", std::nullopt, "/app/sentrix", "", "", false},
    // A trailing dot is part of the host, so it does not equal the dotless host.
    {"https://panel.velmo.io./", nullptr, "https://panel.velmo.io./", "https://panel.velmo.io.", true,
     "panel.velmo.io.", "panel.velmo.io.", std::nullopt, "/", std::nullopt, std::nullopt, false},
    // Escapes and full-width dots in a host are decoded before the host is judged.
    {"https://panel%2Evelmo%2eio/", nullptr, "https://panel.velmo.io/", "https://panel.velmo.io", true,
     "panel.velmo.io", "panel.velmo.io", std::nullopt, "/", std::nullopt, std::nullopt, false},
    {"https://panel\xE3\x80\x82velmo\xEF\xBC\x8Eio/", nullptr, "https://panel.velmo.io/", "https://panel.velmo.io",
     true, "panel.velmo.io", "panel.velmo.io", std::nullopt, "/", std::nullopt, std::nullopt, false},
    {"https://b\xC3\xBC"
     "cher.example/",
     nullptr, "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example", true, "xn--bcher-kva.example",
     "xn--bcher-kva.example", std::nullopt, "/", std::nullopt, std::nullopt, false},
    // Addresses come out in one canonical form.
    {"http://0x7F.1:8080/", nullptr, "http://127.0.0.1:8080/", "http://127.0.0.1:8080", true, "127.0.0.1",
     "127.0.0.1:8080", 8080, "/", std::nullopt, std::nullopt, false},
    {"http://[0:0:0:0:0:ffff:7f00:1]:80/", nullptr, "http://[::ffff:7f00:1]/", "http://[::ffff:7f00:1]", true,
     "[::ffff:7f00:1]", "[::ffff:7f00:1]", std::nullopt, "/", std::nullopt, std::nullopt, false},
    {"wss://[::1]:0/s", nullptr, "wss://[::1]:0/s", "wss://[::1]:0", true, "[::1]", "[::1]:0", 0, "/s", std::nullopt,
     std::nullopt, false},
    // Hostless and opaque forms.
    {"mailto:someone@velmo.io?subject=x", nullptr, "mailto:someone@velmo.io?subject=x", "null", false, "", "",
     std::nullopt, "someone@velmo.io", "subject=x", std::nullopt, true},
    {"foo://", nullptr, "foo://", "null", true, "", "", std::nullopt, "", std::nullopt, std::nullopt, false},
    {"web+x:/.//p", nullptr, "web+x:/.//p", "null", false, "", "", std::nullopt, "//p", std::nullopt, std::nullopt,
     false},
    {"blob:https://panel.velmo.io:8443/1234", nullptr, "blob:https://panel.velmo.io:8443/1234",
     "https://panel.velmo.io:8443", false, "", "", std::nullopt, "https://panel.velmo.io:8443/1234", std::nullopt,
     std::nullopt, true},
    // Relative references against a base.
    {"../x?y", "https://h.example/a/b/c#f", "https://h.example/a/x?y", "https://h.example", true, "h.example",
     "h.example", std::nullopt, "/a/x", "y", std::nullopt, false},
    {"#top", "mailto:a@b?q", "mailto:a@b?q#top", "null", false, "", "", std::nullopt, "a@b", "q", "top", true},
    {"//other.example:81", "http://h.example/a", "http://other.example:81/", "http://other.example:81", true,
     "other.example", "other.example:81", 81, "/", std::nullopt, std::nullopt, false},
    {"/C:/../../x", "file:///D:/y", "file:///C:/x", "null", true, "", "", std::nullopt, "/C:/x", std::nullopt,
     std::nullopt, false},
};

TEST(UrlAccessors, GiveTheComponentsCallersCompare) {
  for (const AccessorCase& c : kAccessorCases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> base;
    if (c.base) base.emplace(parse_ok(c.base));
    const Url u = parse_ok(c.input, base ? &*base : nullptr);
    EXPECT_EQ(u.href(), c.href);
    EXPECT_EQ(u.origin(), c.origin);
    EXPECT_EQ(u.has_host(), c.has_host);
    EXPECT_EQ(u.hostname(), c.hostname);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.port_text(), c.port ? std::to_string(*c.port) : "");
    EXPECT_EQ(u.pathname(), c.pathname);
    EXPECT_EQ(u.query(), c.query);
    EXPECT_EQ(u.search(), c.query && !c.query->empty() ? "?" + std::string(*c.query) : "");
    EXPECT_EQ(u.fragment(), c.fragment);
    EXPECT_EQ(u.hash(), c.fragment && !c.fragment->empty() ? "#" + std::string(*c.fragment) : "");
    EXPECT_EQ(u.has_opaque_path(), c.opaque_path);
    EXPECT_EQ(u.is_special(),
              u.scheme() == "https" || u.scheme() == "http" || u.scheme() == "wss" || u.scheme() == "file");
    // The serialisation reads back as itself.
    EXPECT_EQ(parse_ok(u.href()).href(), u.href());
  }
}

TEST(UrlAccessors, BuiltInPanelAddressKeepsItsText) {
  const Url u = parse_ok(velmo::config::builtin_panel_address);
  EXPECT_EQ(u.href(), velmo::config::builtin_panel_address);
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.hostname(), velmo::config::panel_host);
  EXPECT_EQ(u.origin(), velmo::config::panel_origin);
}

TEST(UrlParse, FailuresSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"panel.velmo.io/app", "relative URL without a base"},
      {"https://", "missing host"},
      {"https://user@/", "credentials without a host"},
      {"https://h:65536/", "port out of range"},
      {"https://h:44a/", "invalid port"},
      {"https://[::1/", "unclosed IPv6 address"},
      {"https://a b/", "forbidden code point in host"},
      {"https://256.0.0.1/", "IPv4 address part out of range"},
      {"https://\xEF\xB7\x90.example/", "invalid international domain name"},
  };
  for (const auto& [input, reason] : cases) {
    auto r = Url::parse(input);
    ASSERT_FALSE(r.ok()) << input << " parsed as " << r->href();
    EXPECT_EQ(r.error(), reason) << input;
  }
  const Url opaque = parse_ok("mailto:a@b");
  auto r = Url::parse("c", &opaque);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "relative URL against a base with an opaque path");
}

TEST(UrlParse, InvalidUtf8BecomesReplacementCharacters) {
  const Url u = parse_ok("https://h/\xFF?\xC3#\xED\xA0\x80");
  EXPECT_EQ(u.href(), "https://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  auto host = Url::parse("https://\xFF.example/");
  EXPECT_FALSE(host.ok());
  auto escaped = Url::parse("https://%FF.example/");
  EXPECT_FALSE(escaped.ok());
}

TEST(PercentEncode, EachSetEscapesItsCharacters) {
  const std::string_view punctuation = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  const std::string_view outside = "aZ0\x01\x1F\x7F\xC3\xA9";
  const std::pair<platform::url::EncodeSet, const char*> cases[] = {
      {platform::url::EncodeSet::C0Control, " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
      {platform::url::EncodeSet::Fragment, "%20!%22#$%&'()*+,-./:;%3C=%3E?@[\\]^_%60{|}~"},
      {platform::url::EncodeSet::Query, "%20!%22%23$%&'()*+,-./:;%3C=%3E?@[\\]^_`{|}~"},
      {platform::url::EncodeSet::SpecialQuery, "%20!%22%23$%&%27()*+,-./:;%3C=%3E?@[\\]^_`{|}~"},
      {platform::url::EncodeSet::Path, "%20!%22%23$%&'()*+,-./:;%3C=%3E%3F@[\\]%5E_%60%7B|%7D~"},
      {platform::url::EncodeSet::Userinfo, "%20!%22%23$%&'()*+,-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~"},
      {platform::url::EncodeSet::Component,
       "%20!%22%23%24%25%26'()*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~"},
  };
  for (const auto& [set, expected] : cases) {
    std::string out = "kept:";
    platform::url::percent_encode(punctuation, set, out);
    platform::url::percent_encode(outside, set, out);
    EXPECT_EQ(out, std::string("kept:") + expected + "aZ0%01%1F%7F%C3%A9") << static_cast<int>(set);
  }
}

// Hosts that need UTS 46 processing are judged by what it makes of them: an ASCII character that is
// forbidden in a host may be only half of a code point after normalisation ("<" + U+0338 is U+226E),
// and hyphens are not checked, except that no label may begin with "xn--" once decoded. A long
// domain (past 4,096 bytes) takes another way through ICU, so each case runs in both lengths.
TEST(UrlParse, HostsAreJudgedAfterUts46) {
  const std::string long_tail = "." + repeat("\xC3\xA9.", 1500) + "x";
  const std::string long_ascii_tail = "." + repeat("xn--9ca.", 1500) + "x";
  struct Case {
    const char* host;
    const char* ascii;  // nullptr: refused
  };
  const Case cases[] = {
      {"<\xCC\xB8", "xn--gdh"},
      {">\xCC\xB8", "xn--hdh"},
      {"a<\xCC\xB8"
       "b",
       "xn--ab-tjv"},
      {"%3C%CC%B8", "xn--gdh"},
      {"<\xCC\xB8.\xC3\xA9", "xn--gdh.xn--9ca"},
      // The "<" stays a "<" when nothing combines with it.
      {"<.\xC3\xA9", nullptr},
      {"a b.\xC3\xA9", nullptr},
      {"\xC3\xA9%25", nullptr},
      // Hyphens anywhere, but no decoded label that begins with "xn--" ("xn--xn---epa" is
      // "xn--" followed by U+00E9).
      {"\xC3\xA9.ab--c", "xn--9ca.ab--c"},
      {"-\xC3\xA9-.a-.-b", "xn-----bja.a-.-b"},
      {"\xC3\xA9.xn--xn---epa", nullptr},
      {"\xC3\xA9.XN--xn---epa", nullptr},
      {"xn--xn---epa.\xC3\xA9", nullptr},
      {"\xC3\xA9.xn--ab--c", nullptr},
      {"\xC3\xA9.xn--9ca", "xn--9ca.xn--9ca"},
  };
  for (const Case& c : cases) {
    for (bool long_domain : {false, true}) {
      const std::string input = "https://" + std::string(c.host) + (long_domain ? long_tail : "") + "/";
      SCOPED_TRACE(input.substr(0, 40));
      auto r = Url::parse(input);
      if (c.ascii == nullptr) {
        EXPECT_FALSE(r.ok()) << "parsed as " << r->href().substr(0, 60);
        continue;
      }
      if (!r.ok()) {
        ADD_FAILURE() << r.error();
        continue;
      }
      EXPECT_EQ(r->hostname(), std::string(c.ascii) + (long_domain ? long_ascii_tail : ""));
    }
  }
}

// Inputs a quarter of a million bytes long in the shapes that make naive parsers quadratic or deep; each
// must parse to the right result (a quadratic parser would not finish).
TEST(UrlParse, HugeInputsParseInOnePass) {
  constexpr std::size_t kN = 1 << 18;
  EXPECT_EQ(parse_ok("https://h/" + repeat("a/../", kN / 5)).href(), "https://h/");
  EXPECT_EQ(parse_ok("https://h/" + repeat("a/", kN / 4) + repeat("../", kN / 4)).href(), "https://h/");
  EXPECT_EQ(parse_ok("https://h/" + repeat("%2e%2E/", kN / 7) + "x").href(), "https://h/x");
  const Url at_signs = parse_ok("https://" + repeat("@", kN) + "h/");
  EXPECT_EQ(at_signs.username(), repeat("%40", kN - 1));
  EXPECT_EQ(at_signs.hostname(), "h");
  EXPECT_EQ(parse_ok("https://h:" + repeat("0", kN) + "443/").href(), "https://h/");
  EXPECT_FALSE(Url::parse("https://h:" + repeat("9", kN) + "/").ok());
  EXPECT_EQ(parse_ok("http://0x" + repeat("0", kN) + "1/").hostname(), "0.0.0.1");
  EXPECT_EQ(parse_ok("http://" + repeat("1.", 3) + repeat("0", kN) + "/").hostname(), "1.1.1.0");
  EXPECT_FALSE(Url::parse("http://[" + repeat("1:", kN) + "]/").ok());
  EXPECT_EQ(parse_ok("https://" + repeat("A", kN) + "/").hostname(), repeat("a", kN));
  EXPECT_EQ(parse_ok("https://" + repeat("a.", kN / 2) + "/").hostname(), repeat("a.", kN / 2));
  EXPECT_EQ(parse_ok("https://" + repeat("\xC3\xA9.", kN / 3) + "/").hostname(), repeat("xn--9ca.", kN / 3));
  EXPECT_EQ(parse_ok(repeat("\t", kN) + "https://h/" + repeat("\n", kN)).href(), "https://h/");
  const Url base = parse_ok("https://h/" + repeat("s/", kN / 2));
  EXPECT_EQ(parse_ok(repeat("../", kN / 2) + "x", &base).href(), "https://h/x");
  EXPECT_EQ(parse_ok("x:" + repeat(" ", kN) + "?").pathname(), repeat(" ", kN - 1) + "%20");
}

// Once one label is right-to-left (U+05D0), a label that starts with a digit breaks the bidi rule, however
// far apart the two are in a long host.
TEST(UrlParse, BidiRuleSpansTheWholeHost) {
  const std::string alef = "\xD7\x90", e_acute = "\xC3\xA9", full_stop = "\xE3\x80\x82";
  for (std::size_t labels : {std::size_t{1}, std::size_t{5000}}) {
    SCOPED_TRACE(labels);
    const std::string filler = repeat(e_acute + ".", labels);
    const std::string ascii_filler = repeat("xn--9ca.", labels);
    EXPECT_EQ(parse_ok("https://0." + filler + "x/").hostname(), "0." + ascii_filler + "x");
    EXPECT_EQ(parse_ok("https://" + filler + alef + "/").hostname(), ascii_filler + "xn--4db");
    EXPECT_FALSE(Url::parse("https://0." + filler + alef + "/").ok());
    EXPECT_FALSE(Url::parse("https://" + alef + "." + filler + "0a/").ok());
    EXPECT_FALSE(Url::parse("https://0" + repeat(full_stop + e_acute, labels) + full_stop + alef + "/").ok());
    EXPECT_EQ(parse_ok("https://a" + repeat(full_stop + e_acute, labels) + full_stop + alef + "/").hostname(),
              "a" + repeat(".xn--9ca", labels) + ".xn--4db");
  }
}

}  // namespace
