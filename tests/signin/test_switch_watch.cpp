// The sign-in switch and the compare-and-store of the sign-out marker.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared_signin/folder.h"
#include "signin/internal.h"
#include "signin/signin.h"
#include "support.h"

namespace {

using velmo::signin::shared_signin_enabled;
using velmo::signin::take_new_signout;

struct SwitchCase {
  const char* what;
  std::optional<std::string> value;
  bool enabled;
};

TEST(SigninSwitch, OnlyZeroAfterTrimmingTurnsItOff) {
  const SwitchCase cases[] = {
      {"unset", std::nullopt, true},
      {"empty", "", true},
      {"one", "1", true},
      {"double zero", "00", true},
      {"false", "false", true},
      {"off", "off", true},
      {"zero inside", "0 0", true},
      {"zero with a letter", "0x", true},
      {"not UTF-8", std::string("0\xff"), true},
      {"lone invalid byte", std::string("\xc3"), true},
      {"zero", "0", false},
      {"leading space", " 0", false},
      {"trailing line feed", "0\n", false},
      {"tabs and returns", "\t\r0\r\n", false},
      {"no-break and ideographic spaces", "\xc2\xa0" "0" "\xe3\x80\x80", false},
      {"line separator", "\xe2\x80\xa8" "0", false},
  };
  for (const auto& c : cases) {
    signin_test::ScopedEnv env("VELMO_SHARED_SIGNIN", c.value);
    EXPECT_EQ(shared_signin_enabled(), c.enabled) << c.what;
    EXPECT_EQ(shared_signin_enabled(), c.enabled) << c.what << " (asked again)";
  }
}

struct MarkerCase {
  std::int64_t seen;
  std::int64_t marker;
  bool acts;
};

TEST(SignoutMarker, ActsOnlyOnAGreaterMarkerAndStoresIt) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  const MarkerCase cases[] = {
      {0, 1, true},       {0, 1767225600000, true}, {100, 101, true}, {-5, -4, true},
      {lo, 0, true},      {hi - 1, hi, true},       {0, 0, false},    {100, 100, false},
      {100, 99, false},   {0, -1, false},           {0, lo, false},   {hi, hi, false},
      {hi, 0, false},
  };
  for (const auto& c : cases) {
    shared_signin::LAST_SEEN_SIGNED_OUT_AT.store(c.seen);
    EXPECT_EQ(take_new_signout(c.marker), c.acts) << c.seen << " vs " << c.marker;
    EXPECT_EQ(shared_signin::LAST_SEEN_SIGNED_OUT_AT.load(), c.acts ? c.marker : c.seen)
        << c.seen << " vs " << c.marker;
    // The same marker a second time is old news.
    EXPECT_FALSE(take_new_signout(c.marker));
  }
  shared_signin::LAST_SEEN_SIGNED_OUT_AT.store(0);
}

TEST(SignoutMarker, RacingChecksActOnceOnOneNewMarker) {
  for (int round = 0; round < 200; ++round) {
    shared_signin::LAST_SEEN_SIGNED_OUT_AT.store(round);
    std::atomic<int> acted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (take_new_signout(round + 1000)) acted.fetch_add(1);
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    ASSERT_EQ(acted.load(), 1) << "round " << round;
  }
  shared_signin::LAST_SEEN_SIGNED_OUT_AT.store(0);
}

}  // namespace
