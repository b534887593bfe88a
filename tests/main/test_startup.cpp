// The start address rule and the environment switch.
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "main/startup.h"
#include "platform/env.h"
#include "velmo/build_config.h"

namespace {

// One row of the start address table: what was passed on the command line and whether it may
// replace the built-in panel address.
struct StartCase {
  const char* name;
  // An empty optional means no argument was given, which differs from an argument that is the
  // empty string; both fall back.
  std::optional<std::string> argument;
  // False expects the built-in panel address.
  bool accepted;  // true: the argument is the start address, exactly as given
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// An accepted row has the https scheme and exactly the panel's host once the address is parsed, so
// "panel%2Evelmo.io" passes and "panel.velmo.io.evil.example" does not. Port, path, query and user
// information play no part.
const StartCase kStartCases[] = {
    {"no_argument", std::nullopt, false},
    {"panel_host_other_port_path_query", "https://panel.velmo.io:8443/app/other?x=1&y=%22#f", true},
    {"plain_http_on_panel_host", "http://panel.velmo.io/app/sentrix", false},
    {"https_on_other_host", "https://other.example/app/sentrix", false},
    {"subdomain_of_panel_host", "https://a.panel.velmo.io/app/sentrix", false},
    {"panel_host_as_prefix", "https://panel.velmo.io.evil.example/", false},
    {"trailing_dot_host", "https://panel.velmo.io./", false},
    {"upper_case_scheme_and_host", "HTTPS://PANEL.VELMO.IO/app/sentrix", true},
    {"user_information_not_compared", "https://user:pw@panel.velmo.io/", true},
    {"surrounding_white_space_kept", "  https://panel.velmo.io/app/sentrix \t", true},
    {"quote_and_backslash_kept", "https://panel.velmo.io/app/sentrix?q=\"\\", true},
    {"control_characters_kept", "https://panel.velmo.io/\x01\x1b\x7f", true},
    {"percent_encoded_host_dot", "https://panel%2Evelmo.io/", true},
    {"scheme_without_slashes", "https:panel.velmo.io", true},
    {"not_an_address", "panel.velmo.io", false},
    {"empty_argument", "", false},
    {"websocket_scheme", "wss://panel.velmo.io/", false},
    {"file_address", "file:///etc/passwd", false},
    {"loopback_address", "https://127.0.0.1/app/sentrix", false},
    {"ipv6_address", "https://[::1]/", false},
    {"internationalised_look_alike", "https://p\xc3\xa4nel.velmo.io/", false},
    {"not_utf8", "https://panel.velmo.io/\xff", false},
    {"huge_path", "https://panel.velmo.io/" + std::string(200000, 'a'), true},
    {"huge_host", "https://" + std::string(200000, 'a') + ".velmo.io/", false},
};

class StartAddress : public testing::TestWithParam<StartCase> {};

TEST_P(StartAddress, FollowsTheRule) {
  const auto& c = GetParam();
  // The view borrows the text held by the row, which outlives the call.
  const std::string chosen =
      velmo::start_address_for(c.argument ? std::optional<std::string_view>(*c.argument) : std::nullopt);
  // The argument is dereferenced only for accepted rows, so a row without an argument must keep
  // accepted false. Comparing with the raw argument also proves that white space, letter case and
  // control characters come back unchanged.
  EXPECT_EQ(chosen, c.accepted ? *c.argument : std::string(velmo::config::builtin_panel_address));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartAddress, testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetEnvFlag, ReplacesAnyValueWithOne) {
  // Starting from "0" shows that an existing value is overwritten, not kept.
  ASSERT_TRUE(platform::env::set("VELMO_TEST_FLAG", "0"));
  velmo::set_env_flag("VELMO_TEST_FLAG");
  EXPECT_EQ(platform::env::text("VELMO_TEST_FLAG"), "1");
  // Removed so that the second call starts from an absent variable.
  ASSERT_TRUE(platform::env::unset("VELMO_TEST_FLAG"));
  velmo::set_env_flag("VELMO_TEST_FLAG");
  EXPECT_EQ(platform::env::text("VELMO_TEST_FLAG"), "1");
  // The environment belongs to the whole process, so the flag is taken out again for the tests
  // that follow.
  ASSERT_TRUE(platform::env::unset("VELMO_TEST_FLAG"));
}

// A variable name cannot contain "=", so setting it fails. The death test runs the call in a child
// process and requires the name in its error output.
TEST(SetEnvFlag, FailureIsAFatalStop) { EXPECT_DEATH(velmo::set_env_flag("BAD=NAME"), "BAD=NAME"); }

}  // namespace
