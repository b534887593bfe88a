// Label and origin patterns, and admission over the real access table with parsed URLs.
#include "framework/acl.h"

#include <gtest/gtest.h>

#include <string>

#include "manifest/context.h"
#include "velmo/build_config.h"

namespace {

namespace cfg = velmo::config;

platform::url::Url parsed(const std::string& text) {
  auto u = platform::url::Url::parse(text);
  EXPECT_TRUE(u.ok()) << text;
  return std::move(u).value();
}

// A pattern, a label or address, and whether they match.
struct MatchCase {
  const char* pattern;
  const char* subject;
  bool matches;
};

TEST(LabelPattern, MatchesWholeLabelCaseSensitive) {
  const MatchCase cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"velmo-tessel-*", "velmo-tessel-", true},
      {"velmo-tessel-*", "velmo-tessel-42", true},
      {"velmo-tessel-*", "velmo-tessel", false},
      {"velmo-tessel-*", "Velmo-tessel-1", false},
      {"velmo-tessel-*", "xvelmo-tessel-1", false},
      {"private-*", "private-", true},
      {"private-*", "PRIVATE-x", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"**", "", true},
      {"a**b", "ab", true},
      {"*ab", "aab", true},
      {"a*a", "a", false},  // head and tail may not overlap
      {"a*b*c", "abc", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "acb", false},
      {"a*bc*bc", "abcbc", true},
      {"a*bc*bc", "abcb", false},
      {"*-*-*", "velmo-tessel-", true},
      {"*-*-*", "velmo-tessel", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::LabelPattern::compile(c.pattern).matches(c.subject), c.matches) << c.pattern << " vs " << c.subject;
  }
}

TEST(LabelPattern, ManyWildcardsOnLongLabelsDoNotBacktrack) {
  // A backtracking matcher takes exponential time here; the leftmost search is linear.
  const std::string label(20000, 'a');
  const auto pattern = fw::LabelPattern::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  EXPECT_FALSE(pattern.matches(label));
  EXPECT_TRUE(pattern.matches(label + "b"));
}

TEST(OriginPattern, MatchesTheEightComponents) {
  const MatchCase cases[] = {
      // Absent pathname, search and hash match anything.
      {"https://panel.example.com", "https://panel.example.com/", true},
      {"https://panel.example.com", "https://panel.example.com/a/b?c=d#e", true},
      {"https://panel.example.com/", "https://panel.example.com/deep/path", true},
      // No port in the pattern: only addresses without an explicit (non-default) port.
      {"https://panel.example.com", "https://panel.example.com:443/", true},
      {"https://panel.example.com", "https://panel.example.com:8443/", false},
      {"https://panel.example.com:8443", "https://panel.example.com:8443/", true},
      {"https://panel.example.com:8443", "https://panel.example.com/", false},
      {"https://panel.example.com:443", "https://panel.example.com/", true},
      {"https://panel.example.com:0443", "https://panel.example.com/", true},
      {"http://panel.example.com:80", "http://panel.example.com/", true},
      // Protocol and host.
      {"https://panel.example.com", "http://panel.example.com/", false},
      {"https://panel.example.com", "https://other.example.com/", false},
      {"https://panel.example.com", "https://panel.example.com.evil.test/", false},
      {"*://panel.example.com", "http://panel.example.com/", true},
      {"HTTPS://Panel.Example.COM", "https://panel.example.com/", true},
      {"https://*.example.com", "https://a.example.com/", true},
      {"https://*.example.com", "https://a.b.c.example.com/", true},
      {"https://*.example.com", "https://example.com/", false},
      {"https://*.example.com", "https://evilexample.com/", false},
      {"https://*.example.com", "https://example.com.evil.test/", false},
      {"https://*", "https://anything.test:8443/", false},
      {"https://*:*", "https://anything.test:8443/", true},
      {"https://[::1]:8080", "https://[::1]:8080/x", true},
      {"https://[::1]:8080", "https://[::2]:8080/x", false},
      // User info: absent matches anything, given must match.
      {"https://panel.example.com", "https://u:p@panel.example.com/", true},
      {"https://u:1@panel.example.com", "https://u:1@panel.example.com/", true},
      {"https://u:1@panel.example.com", "https://panel.example.com/", false},
      {"https://u@panel.example.com", "https://u:secret@panel.example.com/", true},
      // Given pathname, search and hash.
      {"https://panel.example.com/app/*", "https://panel.example.com/app/x/y", true},
      {"https://panel.example.com/app/*", "https://panel.example.com/other", false},
      {"https://panel.example.com/app", "https://panel.example.com/app", true},
      {"https://panel.example.com/app", "https://panel.example.com/app/", false},
      {"https://panel.example.com/a\\*b", "https://panel.example.com/a*b", true},
      {"https://panel.example.com/a\\*b", "https://panel.example.com/axb", false},
      {"https://panel.example.com/?a=1", "https://panel.example.com/?a=1", true},
      {"https://panel.example.com/?a=1", "https://panel.example.com/?a=2", false},
      {"https://panel.example.com/?", "https://panel.example.com/?a=2", true},
      {"https://panel.example.com/#top", "https://panel.example.com/any?q#top", true},
      {"https://panel.example.com/#top", "https://panel.example.com/#bottom", false},
      {"https://panel.example.com#top", "https://panel.example.com/x#top", true},
  };
  for (const auto& c : cases) {
    auto pattern = fw::OriginPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << c.pattern << ": " << pattern.error();
    EXPECT_EQ((*pattern)->text(), c.pattern);
    EXPECT_EQ((*pattern)->matches(parsed(c.subject)), c.matches) << c.pattern << " vs " << c.subject;
  }
}

TEST(OriginPattern, RefusesWhatItCannotMatchFaithfully) {
  const char* const cases[] = {
      "panel.example.com",              // no protocol
      ":foo",                           // empty protocol
      "https://panel.example.com/:id",  // named group
      "https://panel.example.com/(a|b)",
      "https://panel.example.com/{a}?",
      "https://panel.example.com/a+b",
      "https://panel.example.com:99999",
      "https://panel.example.com:8a",
      "https://panel.example.com:1:2",
      "https://[::1",
      "https://[::1]x",
      "https://panel.example.com/a\\",
      "https://panel example.com",
      "https://p\xC3\xA4nel.example.com",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(fw::OriginPattern::compile(text).ok()) << text;
  }
}

// Constructor strings whose syntax reads otherwise than literal text with "*": a modifier after
// "*", named groups (":" and a name, wherever it stands), escaped delimiters that would split
// the string elsewhere than this matcher does. Each is refused (no subject) or matches as the
// URL Pattern standard has it.
TEST(OriginPattern, RefusesOrMatchesAsTheStandardReadsIt) {
  const struct {
    const char* pattern;
    const char* subject;  // nullptr: the pattern is refused
    bool matches;
  } cases[] = {
      // "?" after "*" makes the wildcard optional; it does not start the search.
      {"https://*?.velmo.io", nullptr, false},
      {"https://*?", nullptr, false},
      {"https://panel.example.com/app/*?", nullptr, false},
      {"*?://panel.example.com", nullptr, false},
      {"https://*.velmo.io", "https://evil.example/?.velmo.io", false},
      {"https://*.velmo.io", "https://a.velmo.io/?.velmo.io", true},
      // After an escaped "*" the "?" starts the search.
      {"https://panel.example.com/\\*?a", "https://panel.example.com/*?a", true},
      {"https://panel.example.com/\\*?a", "https://panel.example.com/x?a", false},
      // Named groups: in a host, after a user, after the protocol (then nothing names the
      // protocol: "data:foobar" is a relative pattern without a base).
      {"https://[:address]", nullptr, false},
      {"https://[:address]:8080", nullptr, false},
      {"https://panel.example.com:port", nullptr, false},
      {"https://u:name@panel.example.com", nullptr, false},
      {"https://u:p@panel.example.com", nullptr, false},
      {"data:foobar", nullptr, false},
      {"https:x", nullptr, false},
      {"https://panel.example.com/?q=:v", nullptr, false},
      // Escaped delimiters still delimit there, so they are refused.
      {"https\\://panel.example.com", nullptr, false},
      {"ht\\:tps://panel.example.com", nullptr, false},
      {"https://panel.example.com\\:8443", nullptr, false},
      {"https://u\\:1@panel.example.com", nullptr, false},
      {"https://u\\@panel.example.com", nullptr, false},
      {"https://panel.example.com\\/app", nullptr, false},
      {"https://panel.example.com\\?q", nullptr, false},
      {"https://panel.example.com\\#top", nullptr, false},
      {"https://panel.example.com/app\\?q=1", nullptr, false},
      {"https://panel.example.com/app\\#top", nullptr, false},
      {"https://panel.example.com/?q\\#top", nullptr, false},
      {"https://\\[::1]", nullptr, false},
      {"https://[::1\\]", nullptr, false},
      // ... and mean themselves where nothing ends: in an address in brackets, in the
      // pathname ("/"), in the hash.
      {"https://[\\:\\:1]:8080", "https://[::1]:8080/", true},
      {"https://[\\:\\:1]:8080", "https://[::2]:8080/", false},
      {"https://panel.example.com/a\\/b", "https://panel.example.com/a/b", true},
      {"https://panel.example.com/#a\\?b\\#c", "https://panel.example.com/#a?b#c", true},
      {"https://panel.example.com/#a\\?b", "https://panel.example.com/#a?c", false},
      // One "@" ends the user info; brackets only around a whole host.
      {"https://a@b@panel.example.com", nullptr, false},
      {"https://panel[1].example.com", nullptr, false},
      {"https://panel.example.com]", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto pattern = fw::OriginPattern::compile(c.pattern);
    if (c.subject == nullptr) {
      EXPECT_FALSE(pattern.ok()) << "compiled";
      continue;
    }
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    EXPECT_EQ((*pattern)->matches(parsed(c.subject)), c.matches) << c.subject;
  }
}

// Admission through the application's real access table.
class Admission : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { table_ = new fw::CommandAccessTable(manifest::build_access_table()); }
  static void TearDownTestSuite() {
    delete table_;
    table_ = nullptr;
  }
  static inline fw::CommandAccessTable* table_ = nullptr;
};

constexpr const char* kLocal = "";  // the embedded start page

TEST_F(Admission, ByWindowLabelOriginAndName) {
  const std::string panel = "https://" + std::string(cfg::panel_host);
  const std::string second = "https://" + std::string(cfg::second_host);
  const std::string domain = std::string(cfg::maker_domain);
  const struct {
    const char* what;
    std::string window;
    std::string page;  // kLocal or an address
    std::string name;
    std::uint32_t mask;  // 0: refused
  } cases[] = {
      {"panel site in main", "main", panel + "/app/sentrix?standalone=1", "velmo_window_ctl", 0b1010},
      {"page-opened default label", "velmo-game", panel + "/", "velmo_window_ctl", 0},
      {"tessel window", "velmo-tessel-3", panel + "/", "tts_speak", 0b1010},
      {"tessel prefix alone", "velmo-tessel-", panel + "/", "tts_speak", 0b1010},
      {"private prefix alone", "private-", panel + "/", "tts_speak", 0b1010},
      {"tessel without the dash", "velmo-tessel", panel + "/", "tts_speak", 0},
      {"main followed by more", "main2", panel + "/", "tts_speak", 0},
      {"label letter case", "Main", panel + "/", "tts_speak", 0},
      {"prefix letter case", "Private-x", panel + "/", "tts_speak", 0},
      {"second site", "main", second + "/x", "velmo_signin_state", 0b1100},
      {"deeper host under the domain", "main", "https://a.b." + domain + "/", "tts_stop", 0b1000},
      {"host letter case is canonical", "main", "https://PANEL." + domain + "/", "tts_stop", 0b1010},
      {"bare domain", "main", "https://" + domain + "/", "tts_stop", 0},
      {"plain http", "main", "http://" + std::string(cfg::panel_host) + "/", "tts_stop", 0},
      {"http on a deeper host", "main", "http://a.b." + domain + "/", "tts_stop", 0},
      {"explicit non-default port", "main", panel + ":8443/", "tts_stop", 0},
      {"explicit default port", "main", panel + ":443/", "tts_stop", 0b1010},
      {"path, query and fragment", "main", panel + "/any/where?x=1&y#frag", "tts_stop", 0b1010},
      {"user info", "main", "https://u:p@" + std::string(cfg::panel_host) + "/", "tts_stop", 0b1010},
      {"outside the maker's domain", "main", "https://example.com/", "tts_stop", 0},
      {"lookalike domain", "main", "https://evil" + domain + "/", "tts_stop", 0},
      {"domain as a prefix", "main", "https://" + std::string(cfg::panel_host) + ".evil.test/", "tts_stop", 0},
      {"embedded page in main", "main", kLocal, "velmo_gate_open", 0b0001},
      {"embedded page in velmo-game", "velmo-game", kLocal, "velmo_gate_open", 0},
      {"core query", "main", panel + "/", "plugin:window|title", 0b1010},
      {"core close is not granted", "main", panel + "/", "plugin:window|close", 0},
      {"core key letter case", "main", panel + "/", "plugin:window|Title", 0},
      {"clear browsing data is not granted", "main", panel + "/", "plugin:webview|clear_all_browsing_data", 0},
      {"granted without a handler", "main", panel + "/", "pyra_set_options", 0b1010},
      {"unknown name", "main", panel + "/", "velmo_no_such_command", 0},
      {"empty name", "main", panel + "/", "", 0},
      {"plugin prefix alone", "main", panel + "/", "plugin:", 0},
  };
  for (const auto& c : cases) {
    std::optional<platform::url::Url> address;
    fw::PageOrigin page{.local = c.page.empty()};
    if (!page.local) {
      address = parsed(c.page);
      page.address = &*address;
    }
    const auto admitted = fw::admit_command(*table_, c.name, c.window, c.window, page);
    if (c.mask == 0) {
      ASSERT_FALSE(admitted.ok()) << c.what;
      EXPECT_EQ(admitted.error(), "Command " + c.name + " not allowed by ACL") << c.what;
    } else {
      ASSERT_TRUE(admitted.ok()) << c.what << ": " << admitted.error();
      EXPECT_EQ(admitted->mask, c.mask) << c.what;
      EXPECT_EQ(admitted->grants, &table_->allowed.at(c.name)) << c.what;
    }
  }
}

TEST_F(Admission, RemotePageWithoutAddressIsRefused) {
  const auto admitted = fw::admit_command(*table_, "tts_stop", "main", "main", fw::PageOrigin{});
  EXPECT_FALSE(admitted.ok());
}

// A small table of its own shows the rules the application's table leaves unused.
fw::CommandGrant grant(fw::GrantOrigin origin, std::initializer_list<const char*> windows,
                       std::initializer_list<const char*> webviews = {}) {
  fw::CommandGrant g;
  g.origin = std::move(origin);
  for (const char* w : windows) g.window_patterns.push_back(fw::LabelPattern::compile(w));
  for (const char* w : webviews) g.page_view_patterns.push_back(fw::LabelPattern::compile(w));
  return g;
}

fw::GrantOrigin remote(const char* text) {
  auto p = fw::OriginPattern::compile(text);
  EXPECT_TRUE(p.ok()) << text;
  return {fw::GrantOrigin::Kind::Remote, std::move(p).value()};
}

TEST(AdmissionRules, DeniedFirstPageViewLabelsAndUnguardedAppCommands) {
  fw::CommandAccessTable table;
  table.allowed["cmd"].push_back(grant({}, {"main"}));
  table.allowed["cmd"].push_back(grant(remote("https://a.test"), {"main"}, {"view-*"}));
  table.allowed["cmd"].push_back(grant(remote("https://*.test"), {"other"}));
  table.allowed["plugin:x|y"].push_back(grant(remote("https://a.test"), {"main"}));
  table.denied["cmd"].push_back(grant(remote("https://a.test"), {"blocked"}));

  const platform::url::Url a = parsed("https://a.test/");
  const fw::PageOrigin remote_a{.local = false, .address = &a};
  const fw::PageOrigin local{.local = true};
  const auto mask = [&](std::string_view name, std::string_view window, std::string_view view,
                        const fw::PageOrigin& page) -> std::optional<std::uint32_t> {
    auto r = fw::admit_command(table, name, window, view, page);
    if (!r) return std::nullopt;
    return r->mask;
  };

  EXPECT_EQ(mask("cmd", "main", "main", local), 0b001u);
  EXPECT_EQ(mask("cmd", "main", "main", remote_a), 0b010u);
  EXPECT_EQ(mask("cmd", "other", "view-1", remote_a), 0b110u) << "page-view label admits grant 2";
  EXPECT_EQ(mask("cmd", "other", "other", remote_a), 0b100u);
  EXPECT_EQ(mask("cmd", "blocked", "view-1", remote_a), std::nullopt) << "denied wins";
  EXPECT_EQ(mask("cmd", "blocked", "blocked", local), std::nullopt) << "nothing admits";

  table.app_commands_guarded = false;
  EXPECT_EQ(mask("unlisted", "anyone", "anyone", local), 0u) << "unguarded app command";
  EXPECT_EQ(mask("unlisted", "anyone", "anyone", remote_a), std::nullopt) << "only local pages";
  EXPECT_EQ(mask("plugin:x|z", "anyone", "anyone", local), std::nullopt) << "core stays guarded";
  EXPECT_EQ(mask("cmd", "blocked", "blocked", remote_a), std::nullopt) << "denied still first";
}

}  // namespace
