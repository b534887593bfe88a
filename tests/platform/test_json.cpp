// platform::json::read gives what the full JSON reader gives, for the plain-string objects it
// reads on its own and for everything else.
#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::json::Json;

TEST(JsonRead, AgreesWithTheFullReader) {
  const std::string cases[] = {
      R"({"data":"QUJD"})",
      R"(  { "a" : "1" , "b":"2" }  )",
      R"({})",
      " {\t}\n",
      R"({"k":"first","k":"last"})",
      R"({"":""})",
      "{\"fa\":\"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\"}",
      R"({"esc":"a\"b"})",
      R"({"esc":"\u0041"})",
      R"({"n":1,"s":"x"})",
      R"({"nested":{"a":"b"}})",
      R"({"t":true,"z":null})",
      R"(["a"])",
      R"("text")",
      R"({"a":"b",})",
      R"({"a":"b"} x)",
      R"({"a":"b")",
      R"({"a" "b"})",
      R"({"a":"b)",
      "{\"bad\":\"\xC3\x28\"}",
      "{\"ctl\":\"a\tb\"}",
      "",
      "  ",
  };
  for (const auto& text : cases) {
    const Json full = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    auto got = platform::json::read(text);
    if (full.is_discarded()) {
      EXPECT_FALSE(got.ok()) << text;
    } else {
      ASSERT_TRUE(got.ok()) << text;
      EXPECT_EQ(*got, full) << text;
    }
  }
}

// Only the four white-space characters may stand around the value: a NUL and what follows
// it, or a byte order mark, fail the reading.
TEST(JsonRead, NothingButWhiteSpaceAroundTheValue) {
  const std::string nul(1, '\0');
  const std::string cases[] = {
      "{}" + nul,   "{}" + nul + "more", R"({"a":"b"})" + nul + "x", "[1]" + nul, "1" + nul,
      nul + "{}",   "\xEF\xBB\xBF{}",    "\xEF\xBB\xBF[1]",          "\f{}",      "{}\v",
      "{}\xC2\xA0",
  };
  for (const auto& text : cases) EXPECT_FALSE(platform::json::read(text).ok()) << testing::PrintToString(text);
  EXPECT_TRUE(platform::json::read(" \t\r\n{}\n\r\t ").ok());
}

// Texts of other programs: whatever the grammar allows is read, numbers of any size and
// escapes of lone surrogates (which stand as U+FFFD in the value). Read for exact values
// (command arguments), those fail.
TEST(JsonRead, AnyValueOfTheGrammar) {
  using platform::json::Values;
  for (const std::string text : {R"({"a":"\ud800"})", R"(["\udc00"])", "[1e400]", "[-1E+999]"}) {
    EXPECT_FALSE(platform::json::read(text).ok()) << text;
    EXPECT_TRUE(platform::json::read(text, Values::AnyGrammarValue).ok()) << text;
  }
  EXPECT_TRUE(platform::json::read("[1e-400, 123456789012345678901234567890]").ok());

  auto huge =
      platform::json::read("{\"x\":1e400,\"y\":-1e400,\"z\":1e-400,\"w\":" + std::string(400, '9') + ",\"k\":\"v\"}",
                           Values::AnyGrammarValue);
  ASSERT_TRUE(huge.ok());
  EXPECT_TRUE((*huge)["x"].is_number());
  EXPECT_GT((*huge)["x"].get<double>(), 1e308);
  EXPECT_LT((*huge)["y"].get<double>(), -1e308);
  EXPECT_EQ((*huge)["z"].get<double>(), 0.0);
  EXPECT_TRUE((*huge)["w"].is_number_float());
  EXPECT_EQ((*huge)["k"], "v");

  auto lone = platform::json::read(R"({"a":"\ud800","b":"x\udc00y","c":"\ud83d\ude00","d":"\uDBFF\u0041"})",
                                   Values::AnyGrammarValue);
  ASSERT_TRUE(lone.ok());
  EXPECT_EQ((*lone)["a"], "\xEF\xBF\xBD");
  EXPECT_EQ((*lone)["b"], "x\xEF\xBF\xBDy");
  EXPECT_EQ((*lone)["c"], "\xF0\x9F\x98\x80");
  EXPECT_EQ((*lone)["d"],
            "\xEF\xBF\xBD"
            "A");

  // Deep nesting is read without deep recursion.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(platform::json::read(deep).ok());
}

TEST(JsonRead, LargeStringMember) {
  const std::string data(1 << 20, 'Q');
  auto got = platform::json::read("{\"data\":\"" + data + "\"}");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["data"].get<std::string>(), data);
}

}  // namespace
