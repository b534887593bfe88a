// Window commands: the label filter, and the address checks that refuse before anything is
// opened or started.
#include <gtest/gtest.h>

#include <limits>

#include "base/app_page.h"
#include "main/window_commands.h"
#include "velmo/build_config.h"

namespace velmo {
namespace {

TEST(WindowLabelFilter, KeepsAsciiLettersDigitsUnderscoreAndHyphen) {
  const std::string sixty(60, 'k');
  struct Case {
    std::optional<std::string> label;
    std::string expected;
  } cases[] = {
      {std::nullopt, "velmo-game"},
      {"", "velmo-game"},
      {"!!! ... ???", "velmo-game"},
      {"\xD8\xAA\xD8\xB3\xD8\xAA", "velmo-game"},  // Persian letters only
      {"velmo-tessel-1", "velmo-tessel-1"},
      {"my window: 2 (beta)_x", "mywindow2beta_x"},
      {"private-\xD9\xA1\xD9\xA2x", "private-x"},  // Arabic-Indic digits are not ASCII digits
      {sixty, std::string(48, 'k')},
      {std::string(47, 'a') + "\xF0\x9F\x98\x80"
                              "bc",
       std::string(47, 'a') + "b"},
      {"main", "main"},
      {"../../main\n", "main"},
      {std::string(10000, '#') + "z", "z"},
      {std::string("\0a\0b", 4), "ab"},
      {"\xFF\xFEvelmo", "velmo"},  // invalid UTF-8 is dropped byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(window_label_filter(c.label), c.expected) << c.label.value_or("(none)");
}

TEST(WindowSizes, DefaultsAndClamps) {
  constexpr auto kNone = std::nullopt;
  struct Case {
    std::optional<double> width, height;
    WindowSize ctl, created;
  } cases[] = {
      {kNone, kNone, {1280, 800}, {1280, 800}},
      {100, 100, {320, 240}, {480, 360}},
      {300, 200, {320, 240}, {480, 360}},
      {10000, 5000, {7680, 4320}, {7680, 4320}},
      {1000.5, 700.25, {1000.5, 700.25}, {1000.5, 700.25}},
      {-1e308, 0, {320, 240}, {480, 360}},
      {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), {7680, 240}, {7680, 360}},
      {400, kNone, {400, 800}, {480, 800}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_ctl_size(c.width, c.height), c.ctl) << c.width.value_or(-1) << "x" << c.height.value_or(-1);
    EXPECT_EQ(new_window_size(c.width, c.height), c.created) << c.width.value_or(-1) << "x" << c.height.value_or(-1);
  }
}

TEST(PanelHost, OnlyHttpsOnThePanelHostPasses) {
  auto panel = builtin_panel_url();
  ASSERT_TRUE(panel.ok());
  const std::string host(config::panel_host);
  struct Case {
    std::string address;
    bool expected;
  } cases[] = {
      {std::string(config::builtin_panel_address), true},
      {"https://" + host + "/", true},
      {"https://" + host + ":8443/other?q=1#f", true},
      {"HTTPS://" + std::string(1, static_cast<char>(std::toupper(host[0]))) + host.substr(1) + "/x", true},
      {"https://user:secret@" + host + "/", true},
      {"https:\\\\" + host + "\\path", true},
      {"http://" + host + "/", false},
      {"wss://" + host + "/", false},
      {"https://" + host + ".evil.example/", false},
      {"https://evil.example/" + host, false},
      {"https://evil.example\\@" + host + "/", false},
      {"https://" + host + "@evil.example/", false},
  };
  for (const auto& c : cases) {
    auto parsed = platform::url::Url::parse(c.address);
    ASSERT_TRUE(parsed.ok()) << c.address;
    EXPECT_EQ(on_panel_host(*parsed, *panel), c.expected) << c.address;
  }
}

TEST(WindowCommands, AddressesOffThePanelSiteAreRefusedFirst) {
  const std::string host(config::panel_host);
  struct Case {
    std::string address, open_window, open_app_window;
  } cases[] = {
      {"/app/sentrix", "velmo_open_window: bad address", "bad address"},
      {"not a url", "velmo_open_window: bad address", "bad address"},
      {"", "velmo_open_window: bad address", "bad address"},
      {"https://", "velmo_open_window: bad address", "bad address"},
      {"http://" + host + "/", "velmo_open_window: foreign host refused", "foreign host refused"},
      {"https://web.example/", "velmo_open_window: foreign host refused", "foreign host refused"},
      {"file:///etc/passwd", "velmo_open_window: foreign host refused", "foreign host refused"},
      {"mailto:x@" + host, "velmo_open_window: foreign host refused", "foreign host refused"},
      {"javascript:alert(1)", "velmo_open_window: foreign host refused", "foreign host refused"},
      {"https://evil.example\\@" + host, "velmo_open_window: foreign host refused", "foreign host refused"},
  };
  const fw::RunningApp no_app;  // refused before the application is asked for anything
  for (const auto& c : cases) {
    auto opened = velmo_open_window(no_app, c.address, 300.0, 200.0, std::string("velmo-tessel-x"), std::nullopt);
    ASSERT_FALSE(opened.ok()) << c.address;
    EXPECT_EQ(opened.error(), c.open_window) << c.address;
    auto started = velmo_open_app_window(c.address);
    ASSERT_FALSE(started.ok()) << c.address;
    EXPECT_EQ(started.error(), c.open_app_window) << c.address;
  }
}

}  // namespace
}  // namespace velmo
