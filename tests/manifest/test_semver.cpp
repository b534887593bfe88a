/*
 * Runs the version parser over two tables, one of texts it must accept with their expected parts
 * and one of texts it must refuse with a non-empty message.
 */
#include "manifest/semver.h"

#include <gtest/gtest.h>

namespace {

// Identifiers are split at the dots and kept as text, so "007" in the build part keeps its zeros.
// The last row is the largest 64-bit number.
TEST(SemVer, ParsesVersionsWithIdentifiers) {
  const struct {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  } cases[] = {
      {"1.0.0", 1, 0, 0, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.2.3-alpha.1", 1, 2, 3, {"alpha", "1"}, {}},
      {"1.2.3-0.a-b.--", 1, 2, 3, {"0", "a-b", "--"}, {}},
      {"1.2.3+build.007", 1, 2, 3, {}, {"build", "007"}},
      {"1.2.3-rc.1+exp.sha.5114f85", 1, 2, 3, {"rc", "1"}, {"exp", "sha", "5114f85"}},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    const auto v = manifest::parse_semver(c.text);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
}

// Leading zeros are refused in numbers and numeric pre-release parts. 18446744073709551616 is one
// past the 64-bit range and must fail instead of wrapping to 0.
TEST(SemVer, RefusesMalformedText) {
  const char* const cases[] = {
      "",
      "1",
      "1.0",
      "1.0.0.0",
      "v1.0.0",
      "-1.0.0",
      " 1.0.0",
      "1.0.0 ",
      "01.0.0",
      "1.00.0",
      "1.0.01",
      "1..0",
      "1.0.0-",
      "1.0.0-01",
      "1.0.0-a..b",
      "1.0.0-a.",
      "1.0.0+",
      "1.0.0+a_b",
      "1.0.0-a+",
      "1.0.0+a+b",
      "18446744073709551616.0.0",
      "1.0.0-\xC3\xA9",
  };
  for (const char* text : cases) {
    const auto v = manifest::parse_semver(text);
    EXPECT_FALSE(v.ok()) << '"' << text << '"';
    if (!v.ok()) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

}  // namespace
