// The sign-in switch, the compare-and-store of the sign-out marker, and the checks on a
// main window that is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "shared_signin/folder.h"
#include "signin/internal.h"
#include "signin/signin.h"
#include "support.h"

namespace {

using velmo::signin::shared_signin_enabled;
using velmo::signin::take_new_signout;

// One value of the variable and the switch state it must give. An empty optional stands for an
// unset variable, which is a separate case from one set to the empty string.
struct SwitchCase {
  const char* what;
  std::optional<std::string> value;
  bool enabled;
};

TEST(SigninSwitch, OnlyZeroAfterTrimmingTurnsItOff) {
  // The trimming covers Unicode white space as well as ASCII, but only at the ends: "0 0" stays
  // on. Bytes that are not valid UTF-8 are not trimmed away, so "0\xff" is not a zero. The
  // literals with a "0" beside an escape are split because a hex escape takes in every hex digit
  // after it: "\xa00" would be one escape, not two bytes.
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
      {"no-break and ideographic spaces",
       "\xc2\xa0"
       "0"
       "\xe3\x80\x80",
       false},
      {"line separator",
       "\xe2\x80\xa8"
       "0",
       false},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop. All cases run in one process, so an answer remembered from
    // an earlier case would fail a later one.
    signin_test::ScopedEnv env("VELMO_SHARED_SIGNIN", c.value);
    EXPECT_EQ(shared_signin_enabled(), c.enabled) << c.what;
    EXPECT_EQ(shared_signin_enabled(), c.enabled) << c.what << " (asked again)";
  }
}

// A last-seen value, a marker to offer, and whether the marker counts as new.
struct MarkerCase {
  std::int64_t seen;
  std::int64_t marker;
  bool acts;
};

TEST(SignoutMarker, ActsOnlyOnAGreaterMarkerAndStoresIt) {
  constexpr auto kLo = std::numeric_limits<std::int64_t>::min();
  constexpr auto kHi = std::numeric_limits<std::int64_t>::max();
  // The extremes call for a plain comparison: with kLo seen and marker 0, a subtraction would
  // overflow. Equal and smaller markers must leave the stored value as it was.
  const MarkerCase cases[] = {
      {0, 1, true},     {0, 1767225600000, true}, {100, 101, true}, {-5, -4, true},
      {kLo, 0, true},   {kHi - 1, kHi, true},     {0, 0, false},    {100, 100, false},
      {100, 99, false}, {0, -1, false},           {0, kLo, false},  {kHi, kHi, false},
      {kHi, 0, false},
  };
  for (const auto& c : cases) {
    shared_signin::LAST_SEEN_SIGNED_OUT_AT.store(c.seen);
    EXPECT_EQ(take_new_signout(c.marker), c.acts) << c.seen << " vs " << c.marker;
    EXPECT_EQ(shared_signin::LAST_SEEN_SIGNED_OUT_AT.load(), c.acts ? c.marker : c.seen)
        << c.seen << " vs " << c.marker;
    // The same marker a second time is old news.
    EXPECT_FALSE(take_new_signout(c.marker));
  }
  // The value is shared by the whole process, so it goes back to 0 for whichever test runs next.
  shared_signin::LAST_SEEN_SIGNED_OUT_AT.store(0);
}

TEST(SignoutMarker, RacingChecksActOnceOnOneNewMarker) {
  for (int round = 0; round < 200; ++round) {
    // Starts each round below its marker, since the previous round left a higher value: round 0
    // ends at 1000, and round 1 starts again from 1 with marker 1001.
    shared_signin::LAST_SEEN_SIGNED_OUT_AT.store(round);
    std::atomic<int> acted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // All four threads offer the same marker. The one that stores it acts; the others then
        // find an equal value, which is not greater, and get false. A separate load and store
        // would let two of them through.
        if (take_new_signout(round + 1000)) acted.fetch_add(1);
      });
    }
    go.store(true);
    // Joining comes before the assertion, so the count is final and no thread is still joinable if
    // the test returns early.
    for (auto& t : threads) t.join();
    ASSERT_EQ(acted.load(), 1) << "round " << round;
  }
  shared_signin::LAST_SEEN_SIGNED_OUT_AT.store(0);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A handle whose window is gone: every page-view operation fails, as after the main
// window closed.
class SigninGoneWindow : public signin_test::SigninFixture {
 protected:
  // Writes the marker file that the checks read. The fixture leaves the folder uncreated, so it is
  // made here, and the temporary stream closes at the end of its statement, before any check runs.
  void raise_marker(std::int64_t value) {
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "signed-out-at") << value << "\n";
  }
  // Returns everything fn writes to standard error. googletest allows one such capture at a time,
  // so calls must not be nested.
  std::string captured(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
  fw::WindowHandle gone_;
  const std::string start_ = "https://panel.velmo.io/app/x";
  // Compared with the entire captured output, newline included, so an extra or repeated log line
  // fails too.
  const std::string line_ =
      "[velmo-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall\n";
};

TEST_F(SigninGoneWindow, FocusCheckRunsOnlyWhenTheFocusIsGained) {
  raise_marker(500);
  // A marker of 500 is already waiting, so a check started by any of these events would log and
  // move the stored value. Focused with false is a loss of focus, and Resized with true shows that
  // the flag alone is not enough.
  const fw::WindowEvent ignored[] = {
      {fw::WindowEventKind::Focused, false}, {fw::WindowEventKind::Resized},       {fw::WindowEventKind::Moved},
      {fw::WindowEventKind::CloseRequested}, {fw::WindowEventKind::Destroyed},     {fw::WindowEventKind::ThemeChanged},
      {fw::WindowEventKind::DragDrop},       {fw::WindowEventKind::Resized, true},
  };
  for (const auto& event : ignored) {
    EXPECT_EQ(captured([&] { velmo::signin::signin_focus_check(gone_, start_, event); }), "")
        << static_cast<int>(event.kind);
    EXPECT_EQ(shared_signin::LAST_SEEN_SIGNED_OUT_AT.load(), 0);
  }
  EXPECT_EQ(captured([&] {
              velmo::signin::signin_focus_check(gone_, start_, {fw::WindowEventKind::Focused, true});
            }),
            line_);
  EXPECT_EQ(shared_signin::LAST_SEEN_SIGNED_OUT_AT.load(), 500);
  // The same marker at the next focus gain: nothing new.
  EXPECT_EQ(captured([&] {
              velmo::signin::signin_focus_check(gone_, start_, {fw::WindowEventKind::Focused, true});
            }),
            "");
}

TEST_F(SigninGoneWindow, CheckReportsAPageViewThatNoLongerAnswers) {
  // Nothing new: the page view is asked and does not answer.
  EXPECT_EQ(captured([&] { EXPECT_FALSE(velmo::signin::check_signed_out_elsewhere(gone_, start_)); }), "");
  // A new marker is acted on and noted even though the navigation then fails.
  raise_marker(700);
  // The result is false because the page view is gone, not because the marker was missed: the log
  // line and the stored 700 show that it was handled.
  EXPECT_EQ(captured([&] { EXPECT_FALSE(velmo::signin::check_signed_out_elsewhere(gone_, start_)); }), line_);
  EXPECT_EQ(shared_signin::LAST_SEEN_SIGNED_OUT_AT.load(), 700);
  // A start address that does not parse: the check falls back to asking the page view.
  raise_marker(800);
  EXPECT_EQ(captured([&] { EXPECT_FALSE(velmo::signin::check_signed_out_elsewhere(gone_, "not an address")); }), line_);
  EXPECT_EQ(shared_signin::LAST_SEEN_SIGNED_OUT_AT.load(), 800);
}

// No marker is raised, so the loop can end only because the window no longer answers. The lower
// bound shows that it waits before its first check, the upper one that it does not keep going
// afterwards.
TEST_F(SigninGoneWindow, WatchLoopEndsAtItsFirstCheck) {
  auto begin = std::chrono::steady_clock::now();
  velmo::signin::signin_watch_loop(gone_, start_);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4s);
}

}  // namespace
