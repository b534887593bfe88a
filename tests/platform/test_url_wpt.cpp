// The web-platform-tests URL data set (tests/testdata/wpt-url), one test per case: a case
// marked "failure" must not parse; every other one must give the listed components.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/url.h"

namespace {

// The parameter of one generated test. When load_error is set, the test fails with that text
// before it looks at the input or the expected components.
struct DataCase {
  std::size_t entry = 0;  // position in the file's top-level array
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  platform::json::Json expected;  // the entry itself
  std::string load_error;         // set when the file could not be read
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DataCase.
void PrintTo(const DataCase& c, std::ostream* os) {
  auto quoted = [os](std::string_view s) {
    *os << '"';
    // Unsigned, since a signed char would make bytes from 0x80 up negative and send them into the
    // escape branch. A tab prints as \x09; std::dec then restores decimal for later numbers.
    for (unsigned char ch : s) {
      if (ch < 0x20 || ch == 0x7F || ch == '"' || ch == '\\') {
        *os << "\\x" << std::hex << std::setw(2) << std::setfill('0') << int(ch) << std::dec;
      } else {
        *os << ch;
      }
    }
    *os << '"';
  };
  *os << "entry " << c.entry << ": input ";
  quoted(c.input);
  *os << " base ";
  if (c.base) {
    quoted(*c.base);
  } else {
    *os << "null";
  }
}

// Runs while the tests are being registered, outside any test body, so a problem is returned as a
// case that fails later instead of being asserted here.
std::vector<DataCase> load_cases() {
  auto broken = [](std::string why) {
    DataCase c;
    c.load_error = std::move(why);
    return std::vector<DataCase>{c};
  };
  const std::string path = std::string(VELMO_TESTDATA_DIR) + "/wpt-url/urltestdata.json";
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) return broken("cannot read " + path);
  auto doc = platform::json::read(text.str());
  if (!doc.ok() || !doc->is_array()) return broken(path + " is not a JSON array");
  std::vector<DataCase> cases;
  for (std::size_t i = 0; i < doc->size(); ++i) {
    const auto& entry = (*doc)[i];
    // The index still advances over these strings, so entry remains the position in the file and
    // not a count of cases.
    if (entry.is_string()) continue;  // comments
    DataCase c;
    c.entry = i;
    // A malformed entry becomes one failing case and the rest still load.
    if (!entry.is_object() || !entry.contains("input") || !entry["input"].is_string()) {
      c.load_error = "entry without an input";
    } else {
      c.input = entry["input"].get<std::string>();
      if (entry.contains("base") && entry["base"].is_string()) c.base = entry["base"].get<std::string>();
      c.failure = entry.contains("failure") && entry["failure"].is_boolean() && entry["failure"].get<bool>();
      c.expected = entry;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

class UrlDataSet : public testing::TestWithParam<DataCase> {};

TEST_P(UrlDataSet, ParsesAsListed) {
  const DataCase& c = GetParam();
  ASSERT_TRUE(c.load_error.empty()) << c.load_error;
  std::optional<platform::url::Url> base;
  if (c.base) {
    auto parsed = platform::url::Url::parse(*c.base);
    // Checked before the failure flag, so a broken base fails the test even for an entry that is
    // expected not to parse.
    ASSERT_TRUE(parsed.ok()) << "base does not parse: " << parsed.error();
    base.emplace(std::move(parsed).value());
  }
  auto result = platform::url::Url::parse(c.input, base ? &*base : nullptr);
  if (c.failure) {
    // The streamed message is evaluated only if the expectation fails, which is when result holds
    // a URL to print.
    EXPECT_FALSE(result.ok()) << "parsed as " << result->href();
    return;
  }
  ASSERT_TRUE(result.ok()) << "failed: " << result.error();
  const platform::url::Url& u = *result;
  const std::pair<const char*, std::string> actual[] = {
      {"href", std::string(u.href())},
      {"protocol", std::string(u.protocol())},
      {"username", std::string(u.username())},
      {"password", std::string(u.password())},
      {"host", std::string(u.host())},
      {"hostname", std::string(u.hostname())},
      {"port", std::string(u.port_text())},
      {"pathname", std::string(u.pathname())},
      {"search", std::string(u.search())},
      {"hash", std::string(u.hash())},
      {"origin", u.origin()},
  };
  for (const auto& [key, value] : actual) {
    if (!c.expected.contains(key) || !c.expected[key].is_string()) {
      // Compares the text of the key: a missing or non-string "origin" is skipped, while any other
      // such key fails here.
      EXPECT_STREQ(key, "origin") << "only origin may be left out of an entry";
      continue;
    }
    EXPECT_EQ(value, c.expected[key].get<std::string>()) << key;
  }
}

std::string case_name(const testing::TestParamInfo<DataCase>& info) {
  std::string name = "e" + std::to_string(info.param.entry) + "_";
  for (unsigned char ch : info.param.input) {
    if (name.size() > 40) break;
    if (std::isalnum(ch)) name += static_cast<char>(ch);
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlDataSet, testing::ValuesIn(load_cases()), case_name);

}  // namespace
