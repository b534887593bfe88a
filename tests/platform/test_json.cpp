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

TEST(JsonRead, LargeStringMember) {
  const std::string data(1 << 20, 'Q');
  auto got = platform::json::read("{\"data\":\"" + data + "\"}");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["data"].get<std::string>(), data);
}

}  // namespace
