/*
 * Checks the string steps behind the address that hands a session over to the panel site, and the
 * test for a Persian locale. sanitize_return_path cuts an address down to its path, pct_encode
 * escapes one value, and session_handoff_url joins ticket and path into a query. Nothing here
 * keeps state or uses the network; each check compares a returned value with a fixed one.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared_signin/handoff.h"
#include "shared_signin/locale.h"
#include "velmo/build_config.h"

namespace shared_signin {
namespace {

const std::string kOrigin(velmo::config::panel_origin);

TEST(ReturnPath, Table) {
  const struct {
    std::string address, expected;
  } cases[] = {
      {"", "/"},
      {"   ", "/"},
      {kOrigin + "/app/x?y=1#z", "/app/x?y=1#z"},
      {kOrigin + "?y=1", "/?y=1"},
      {kOrigin + "#top", "/#top"},
      {kOrigin, "/"},
      {kOrigin + "//x", "/x"},
      {kOrigin + "/a/../b", "/a/../b"},
      {kOrigin + "/\\x", "/\\x"},
      {kOrigin + "\\x", "/"},
      {"https:///x", "/x"},
      {"/app/x", "/app/x"},
      {"app/x", "/x"},
      {"//h2/x", "/h2/x"},
      {"a?b", "/?b"},
      {"x://y://z/w", "/z/w"},
      {"///", "/"},
      {"mailto:x", "/"},
      {"  " + kOrigin + "/a  ", "/a"},
      // Unicode white space is trimmed too (U+3000, U+00A0); percent escapes stay as typed.
      {"\u3000" + kOrigin + "/a%2F?q=%20\u00a0", "/a%2F?q=%20"},
      {"https://user:pw@h:1////p?//q", "/p?//q"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_return_path(c.address), c.expected) << c.address;
}

// Escapes go byte by byte, so U+00E9 gives the two escapes %C3%A9. The length 7 is needed because
// a plain literal would end at its zero byte.
TEST(PctEncode, Table) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"a b", "a%20b"},
      {"/app/x?y=1", "%2Fapp%2Fx%3Fy%3D1"},
      {"A+B=C/D", "A%2BB%3DC%2FD"},
      {"~._-", "~._-"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
      {std::string("\0\x1f\x7f\xff%#&", 7), "%00%1F%7F%FF%25%23%26"},
      {"AZaz09", "AZaz09"},
  };
  for (const auto& c : cases) EXPECT_EQ(pct_encode(c.text), c.expected) << c.text;
}

TEST(HandoffAddress, JoinsOriginTicketAndPath) {
  EXPECT_EQ(session_handoff_url("T-1.2_3~a+b/c", "/app/x?y=1"),
            kOrigin + "/api/sso/session?ticket=T-1.2_3~a%2Bb%2Fc&next=%2Fapp%2Fx%3Fy%3D1");
  // "&" and "#" of a return path cannot spill into the address's own query.
  EXPECT_EQ(session_handoff_url("t", "/a?b=1&ticket=x#f"),
            kOrigin + "/api/sso/session?ticket=t&next=%2Fa%3Fb%3D1%26ticket%3Dx%23f");
}

// After trimming, the language part before "_", "-", "." or "@" has to match as a whole, in upper
// or lower case: "fa@latin" passes, "farsi" does not.
TEST(PersianLocale, Table) {
  const struct {
    std::string locale;
    bool persian;
  } cases[] = {
      {"fa", true},
      {"fa_IR.UTF-8", true},
      {"FA-IR", true},
      {"fas", true},
      {"per", true},
      {"pes", true},
      {"prs_AF", true},
      {"fa@latin", true},
      {" fa_IR\n", true},
      {"\u00a0Fa.UTF-8", true},
      {"", false},
      {"  ", false},
      {"fai", false},
      {"far", false},
      {"f", false},
      {"en_US", false},
      {"C", false},
      {"_fa", false},
      {"fa IR", false},
      {"farsi", false},
      {"persian", false},
      {"\xd9\x81"
       "a",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_persian_locale(c.locale), c.persian) << c.locale;
}

}  // namespace
}  // namespace shared_signin
