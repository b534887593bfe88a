// Speech: the rate mapping and language cut as tables, and the real process runs through a
// recording "spd-say" placed first on PATH (the real "which" finds it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "main/speech.h"
#include "support_processes.h"

namespace velmo {
namespace {

TEST(SpdSayRate, MapsRatesLikeSpeechDispatcher) {
  struct Case {
    float rate;
    std::int32_t expected;
  } cases[] = {
      {1.0f, 0},
      {1.125f, 13},
      {0.125f, -88},
      {0.0f, -90},
      {-1.0f, -90},
      {0.1f, -90},
      {1.999f, 100},
      {2.0f, 100},
      {2.5f, 100},
      {0.5f, -50},
      {1.005f, 0},
      {0.995f, 0},
      {1.5f, 50},
      {std::numeric_limits<float>::infinity(), 100},
      {-std::numeric_limits<float>::infinity(), -90},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {static_cast<float>(1e300), 100},
  };
  for (const auto& c : cases) EXPECT_EQ(spd_say_rate(c.rate), c.expected) << "rate " << c.rate;
}

TEST(SpdSayLanguage, CutsAtFirstHyphenOrUnderscore) {
  struct Case {
    std::string_view lang, expected;
  } cases[] = {
      {"fa-IR", "fa"},
      {"en_US", "en"},
      {"de", "de"},
      {"", ""},
      {"-x", ""},
      {"_x", ""},
      {"zh_Hant-TW", "zh"},
      {"pt-BR_x", "pt"},
      {"fa\xD9\x81-IR", "fa\xD9\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(spd_say_language(c.lang), c.expected) << c.lang;
}

class SpeechProcesses : public ::testing::Test {
 protected:
  test::StandInPath path_;
};

TEST_F(SpeechProcesses, SpeakRunsCancelThenSpeakWithExactArguments) {
  auto& log = path_.record("spd-say");
  struct Case {
    std::string text;
    std::optional<std::string> lang;
    float rate;
    std::vector<std::string> speak;
  } cases[] = {
      {"hello", std::nullopt, 1.0f, {"-r", "0", "--", "hello"}},
      {"  padded  ", std::string("fa-IR"), 1.125f, {"-r", "13", "-l", "fa", "--", "  padded  "}},
      {"-r 100 --help", std::string("en_US"), 0.125f, {"-r", "-88", "-l", "en", "--", "-r 100 --help"}},
      {"x", std::string(""), 2.5f, {"-r", "100", "-l", "", "--", "x"}},
      {"y", std::string("_US"), -3.0f, {"-r", "-90", "-l", "", "--", "y"}},
      {"$(touch /tmp/never) `id`; rm -rf ~",
       std::nullopt,
       1.0f,
       {"-r", "0", "--", "$(touch /tmp/never) `id`; rm -rf ~"}},
  };
  for (const auto& c : cases) {
    log.clear();
    ASSERT_TRUE(tts_speak(c.text, c.lang, c.rate).ok()) << c.text;
    // The cancel is awaited; the speak run is not, so wait for its record.
    auto calls = log.wait_for(2);
    ASSERT_EQ(calls.size(), 2u) << c.text;
    EXPECT_EQ(calls[0], std::vector<std::string>{"-C"});
    EXPECT_EQ(calls[1], c.speak);
  }
}

TEST_F(SpeechProcesses, TextIsCutToFourHundredScalarValues) {
  auto& log = path_.record("spd-say");
  std::string long_text(401, 'a');
  std::string astral;
  for (int i = 0; i < 400; ++i) astral += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    std::string text, spoken;
  } cases[] = {
      {long_text, std::string(400, 'a')},
      {astral, astral},
      {astral + "b", astral},
      {std::string(399, ' ') + "z" + "tail", std::string(399, ' ') + "z"},
  };
  for (const auto& c : cases) {
    log.clear();
    ASSERT_TRUE(tts_speak(c.text, std::nullopt, 1.0f).ok());
    auto calls = log.wait_for(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].back(), c.spoken);
  }
}

TEST_F(SpeechProcesses, BlankTextRunsNothingNotEvenTheCancel) {
  auto& log = path_.record("spd-say");
  // U+3000 and U+00A0 are White_Space; the cut happens first, so 400 spaces and a letter
  // after them are blank too.
  for (std::string text :
       {std::string(), std::string("   \t\n"), std::string("\xE3\x80\x80\xC2\xA0"), std::string(400, ' ') + "late"}) {
    ASSERT_TRUE(tts_speak(text, std::string("en"), 1.0f).ok());
  }
  tts_stop();  // a marker call: the log then holds exactly this one cancel
  EXPECT_EQ(log.wait_for(1), (std::vector<std::vector<std::string>>{{"-C"}}));
}

TEST_F(SpeechProcesses, MissingProgramMeansNoBackend) {
  // Nothing named spd-say on PATH, and a "which" that fails counts as missing too.
  for (bool failing_which : {false, true}) {
    test::StandInPath path;
    if (failing_which) path.script("which", "exit 1");
    EXPECT_FALSE(tts_backend_path().has_value());
    auto spoken = tts_speak("hello", std::nullopt, 1.0f);
    ASSERT_FALSE(spoken.ok());
    EXPECT_EQ(spoken.error(), "no tts backend");
    EXPECT_FALSE(tts_speak("", std::nullopt, 1.0f).ok()) << "checked before the blank test";
    tts_stop();  // nothing to run, nothing to fail
  }
}

TEST_F(SpeechProcesses, AvailabilityIsComputedOnceWhileSpeakAndStopLookAgain) {
  // The answer is kept per process, so look at it in a fresh one (the test binary started
  // again for this test alone).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool missing_first = !tts_available();
        auto& log = path_.record("spd-say");
        const bool found_now = tts_backend_path() == std::optional<std::string>("spd-say");
        const bool still_missing = !tts_available();
        tts_stop();
        const bool stopped = log.wait_for(1) == std::vector<std::vector<std::string>>{{"-C"}};
        const bool spoke = tts_speak("now", std::nullopt, 1.0f).ok();
        std::fprintf(stderr, "missing first %d, found now %d, still missing %d, stopped %d, spoke %d\n", missing_first,
                     found_now, still_missing, stopped, spoke);
        std::exit(missing_first && found_now && still_missing && stopped && spoke ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "missing first 1, found now 1, still missing 1, stopped 1, spoke 1");
}

TEST_F(SpeechProcesses, FailingCancelIsIgnoredAndStartFailureIsReported) {
  // A speech program that fails the cancel: speak goes on.
  auto& log = path_.record("spd-say", "[ \"$1\" = -C ] && exit 3");
  EXPECT_TRUE(tts_speak("still", std::nullopt, 1.0f).ok());
  EXPECT_EQ(log.wait_for(2).size(), 2u);

  // Found by "which" but not startable: the start failure's text.
  path_.script("spd-say", "", /*executable=*/false);
  path_.script("which", "exit 0");
  auto spoken = tts_speak("x", std::nullopt, 1.0f);
  ASSERT_FALSE(spoken.ok());
  EXPECT_NE(spoken.error().find("(os error "), std::string::npos) << spoken.error();
}

}  // namespace
}  // namespace velmo
