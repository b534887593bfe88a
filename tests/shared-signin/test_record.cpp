/*
 * Checks the shared record's text form in both directions and the rules for its fields. One table
 * of texts goes through parse_shared_record, which decides only whether a text has the right shape
 * and types; a second table of records goes through record_is_valid, which decides whether the
 * values are acceptable. The split matters: a record can read well and still be refused by the
 * rules, so a caller needs both steps. The remaining tests pin the exact written text, send a new
 * record through writing and reading, and check the names of the store entry.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared_signin/folder.h"
#include "shared_signin/record.h"

namespace shared_signin {
namespace {

// Letters only, so a rule case that appends one odd character to it can fail for that character
// alone and not for length.
const std::string kToken = "abcdefghijklmnop";  // 16 bytes, the shortest valid token

// One text and what the reader must make of it. An empty expected means the text is refused; a
// value means it is read, even where record_is_valid would turn that record down.
struct ReaderCase {
  const char* name;
  std::string text;
  std::optional<SharedRecord> expected;
};

// googletest finds this overload by argument-dependent lookup and prints the case name. Without it
// a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// The version is a std::uint8_t, so a record can hold 0 to 255 and nothing else. A version of 256
// can therefore be tried only as text, in the v_256 case.
SharedRecord rec(std::uint8_t v, std::string user, std::string token, std::int64_t at) {
  return SharedRecord{v, std::move(user), std::move(token), at};
}

class RecordReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(RecordReader, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto got = parse_shared_record(c.text);
  // Must stay fatal: once both sides agree on having a value, the early return below covers the
  // refused texts, and c.expected is dereferenced only when it holds a record.
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
  if (!got) return;
  EXPECT_EQ(got->v, c.expected->v);
  EXPECT_EQ(got->user_id, c.expected->user_id);
  EXPECT_EQ(got->refresh_token, c.expected->refresh_token);
  EXPECT_EQ(got->updated_at, c.expected->updated_at);
}

// The token as a JSON string, quotes included, ready to be spliced between raw literals. It has to
// follow kToken, because objects at namespace scope in one file are initialised in the order of
// their definitions.
const std::string T = "\"" + kToken + "\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReader,
    testing::Values(
        ReaderCase{"plain", R"({"v":1,"user_id":"u-1","refresh_token":)" + T + R"(,"updated_at":5})",
                   rec(1, "u-1", kToken, 5)},
        ReaderCase{"any_order", R"({"updated_at":7,"refresh_token":)" + T + R"(,"user_id":"u","v":1})",
                   rec(1, "u", kToken, 7)},
        ReaderCase{"no_updated_at", R"({"v":1,"user_id":"u","refresh_token":)" + T + "}", rec(1, "u", kToken, 0)},
        ReaderCase{"white_space_around", " \t\r\n{ \"v\" : 1 , \"user_id\":\"u\",\"refresh_token\":" + T + "}\n ",
                   rec(1, "u", kToken, 0)},
        ReaderCase{"extra_members_skipped",
                   R"({"x":{"v":2,"v":3,"a":[1,{"b":null}]},"v":1,"y":null,"user_id":"u","z":[[]],)"
                   R"("refresh_token":)" +
                       T + R"(,"w":"s","n":-1.5e3})",
                   rec(1, "u", kToken, 0)},
        ReaderCase{"other_key_twice", R"({"x":1,"x":2,"v":1,"user_id":"u","refresh_token":)" + T + "}",
                   rec(1, "u", kToken, 0)},
        ReaderCase{"escapes_unescaped", R"({"\u0076":1,"user_id":"\u0075","refresh_token":)" + T + "}",
                   rec(1, "u", kToken, 0)},
        ReaderCase{"array_three", "[1,\"u\"," + T + "]", rec(1, "u", kToken, 0)},
        ReaderCase{"array_four", "[1,\"u\"," + T + ",-9]", rec(1, "u", kToken, -9)},
        ReaderCase{"v_range_is_the_rules_business", "[255,\"u\"," + T + "]", rec(255, "u", kToken, 0)},
        ReaderCase{"updated_at_min", "[1,\"u\"," + T + ",-9223372036854775808]", rec(1, "u", kToken, INT64_MIN)},
        ReaderCase{"updated_at_max", "[1,\"u\"," + T + ",9223372036854775807]", rec(1, "u", kToken, INT64_MAX)},
        // Any value the grammar allows is skipped: numbers of any size, lone surrogates.
        ReaderCase{"skipped_huge_numbers",
                   R"({"x":1e400,"y":-1E+99999,"z":)" + std::string(400, '9') +
                       R"(,"w":[1e-400,-0.0e0],"v":1,)"
                       R"("user_id":"u","refresh_token":)" +
                       T + "}",
                   rec(1, "u", kToken, 0)},
        ReaderCase{"skipped_lone_surrogates",
                   R"({"x":"\ud800","y":{"\udc00x":"a\uDBFF\u0041"},"v":1,"user_id":"u","refresh_token":)" + T + "}",
                   rec(1, "u", kToken, 0)},
        ReaderCase{"skipped_escapes_and_utf8",
                   "{\"x\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\ud83d\\ude00\xF0\x9F\x98\x80\",\"v\":1,\"user_id\":\"u\","
                   "\"refresh_token\":" +
                       T + "}",
                   rec(1, "u", kToken, 0)},
        // Refused by the reader:
        ReaderCase{"empty", "", std::nullopt}, ReaderCase{"blank", " \n", std::nullopt},
        ReaderCase{"null", "null", std::nullopt}, ReaderCase{"number", "1", std::nullopt},
        ReaderCase{"string", "\"{}\"", std::nullopt}, ReaderCase{"v_fraction", "[1.0,\"u\"," + T + "]", std::nullopt},
        ReaderCase{"v_exponent", "[1e0,\"u\"," + T + "]", std::nullopt},
        ReaderCase{"v_negative", "[-1,\"u\"," + T + "]", std::nullopt},
        ReaderCase{"v_string", R"({"v":"1","user_id":"u","refresh_token":)" + T + "}", std::nullopt},
        ReaderCase{"v_null", R"({"v":null,"user_id":"u","refresh_token":)" + T + "}", std::nullopt},
        ReaderCase{"v_256", "[256,\"u\"," + T + "]", std::nullopt},
        ReaderCase{"v_bool", "[true,\"u\"," + T + "]", std::nullopt},
        ReaderCase{"user_id_number", "[1,5," + T + "]", std::nullopt},
        ReaderCase{"user_id_object", R"({"v":1,"user_id":{},"refresh_token":)" + T + "}", std::nullopt},
        ReaderCase{"token_array", R"({"v":1,"user_id":"u","refresh_token":[]})", std::nullopt},
        ReaderCase{"updated_at_fraction", "[1,\"u\"," + T + ",1.5]", std::nullopt},
        ReaderCase{"updated_at_exponent", "[1,\"u\"," + T + ",1e3]", std::nullopt},
        ReaderCase{"updated_at_string", "[1,\"u\"," + T + ",\"5\"]", std::nullopt},
        ReaderCase{"updated_at_null", R"({"v":1,"user_id":"u","refresh_token":)" + T + R"(,"updated_at":null})",
                   std::nullopt},
        ReaderCase{"updated_at_over", "[1,\"u\"," + T + ",9223372036854775808]", std::nullopt},
        ReaderCase{"updated_at_under", "[1,\"u\"," + T + ",-9223372036854775809]", std::nullopt},
        ReaderCase{"missing_v", R"({"user_id":"u","refresh_token":)" + T + "}", std::nullopt},
        ReaderCase{"missing_user_id", R"({"v":1,"refresh_token":)" + T + "}", std::nullopt},
        ReaderCase{"missing_token", R"({"v":1,"user_id":"u"})", std::nullopt},
        ReaderCase{"v_twice_same_value", R"({"v":1,"v":1,"user_id":"u","refresh_token":)" + T + "}", std::nullopt},
        ReaderCase{"v_twice_escaped", R"({"v":1,"\u0076":1,"user_id":"u","refresh_token":)" + T + "}", std::nullopt},
        ReaderCase{"updated_at_twice",
                   R"({"v":1,"user_id":"u","refresh_token":)" + T + R"(,"updated_at":1,"updated_at":1})", std::nullopt},
        ReaderCase{"user_id_twice", R"({"v":1,"user_id":"u","user_id":"u","refresh_token":)" + T + "}", std::nullopt},
        ReaderCase{"array_two", "[1,\"u\"]", std::nullopt},
        ReaderCase{"array_five", "[1,\"u\"," + T + ",0,0]", std::nullopt},
        ReaderCase{"array_nested_element", "[1,\"u\"," + T + ",[]]", std::nullopt},
        ReaderCase{"array_null_updated_at", "[1,\"u\"," + T + ",null]", std::nullopt},
        ReaderCase{"second_value", "[1,\"u\"," + T + "] []", std::nullopt},
        ReaderCase{"trailing_garbage", "[1,\"u\"," + T + "]x", std::nullopt},
        ReaderCase{"trailing_comma", "[1,\"u\"," + T + ",]", std::nullopt},
        ReaderCase{"bad_skipped_value", R"({"x":tru,"v":1,"user_id":"u","refresh_token":)" + T + "}", std::nullopt},
        ReaderCase{"unterminated", R"({"v":1,"user_id":"u","refresh_token":)" + T, std::nullopt},
        // Only space, tab, line feed and carriage return may stand around the value.
        ReaderCase{"nul_then_text", "[1,\"u\"," + T + "]" + std::string(1, '\0') + "garbage", std::nullopt},
        ReaderCase{"nul_after", "[1,\"u\"," + T + "]" + std::string(1, '\0'), std::nullopt},
        ReaderCase{"byte_order_mark", "\xEF\xBB\xBF[1,\"u\"," + T + "]", std::nullopt},
        ReaderCase{"form_feed_around", "\f[1,\"u\"," + T + "]", std::nullopt},
        ReaderCase{"no_break_space_after", "[1,\"u\"," + T + "]\xC2\xA0", std::nullopt},
        ReaderCase{"v_huge", "[" + std::string(30, '1') + ",\"u\"," + T + "]", std::nullopt},
        ReaderCase{"updated_at_huge", "[1,\"u\"," + T + "," + std::string(400, '9') + "]", std::nullopt},
        ReaderCase{"skipped_bad_number", R"({"x":01,"v":1,"user_id":"u","refresh_token":)" + T + "}", std::nullopt},
        ReaderCase{"skipped_bad_escape", R"({"x":"\x","v":1,"user_id":"u","refresh_token":)" + T + "}", std::nullopt},
        ReaderCase{"skipped_short_escape", R"({"x":"\u12","v":1,"user_id":"u","refresh_token":)" + T + "}",
                   std::nullopt},
        ReaderCase{"skipped_control_char", "{\"x\":\"a\tb\",\"v\":1,\"user_id\":\"u\",\"refresh_token\":" + T + "}",
                   std::nullopt},
        ReaderCase{"skipped_bad_utf8", "{\"x\":\"\xC3\x28\",\"v\":1,\"user_id\":\"u\",\"refresh_token\":" + T + "}",
                   std::nullopt},
        ReaderCase{"user_id_lone_surrogate", R"({"v":1,"user_id":"\ud800","refresh_token":)" + T + "}",
                   rec(1, "\xEF\xBF\xBD", kToken, 0)}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// A record that is already built, with the verdict expected from the rules. No text is parsed
// here, so values that the reader would never yield can be tried as well.
struct RuleCase {
  const char* name;
  SharedRecord record;
  bool valid;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class RecordRules : public testing::TestWithParam<RuleCase> {};

// Runs each record through record_is_valid and, for version 1, sends its two texts through
// new_shared_record, so that the two functions cannot drift apart unnoticed.
TEST_P(RecordRules, AcceptOrRefuse) {
  const auto& c = GetParam();
  EXPECT_EQ(record_is_valid(c.record), c.valid);
  // new_shared_record applies the same rules to the two texts.
  if (c.record.v == 1) {
    // new_shared_record takes no version and sets 1 itself. For v_2 it would succeed on the valid
    // texts while the record is invalid, hence the condition above. It takes no time either, which
    // does no harm because the rules accept any updated_at, even INT64_MIN.
    auto made = new_shared_record(c.record.user_id, c.record.refresh_token);
    EXPECT_EQ(made.has_value(), c.valid);
  }
}

// Lengths are tried on both sides of each limit: a user_id has 1 to 64 bytes, a token 16 to 4096.
// The character cases keep the length legal so that only the character decides: kToken plus a
// space is 17 bytes, well within range. The two alphabets differ, as a dot or plus is refused in a
// user_id but allowed in a token. In token_all_allowed the 13 leading characters cover the
// alphabet and the four x's lift it to 17 bytes, over the minimum.
INSTANTIATE_TEST_SUITE_P(Cases, RecordRules,
                         testing::Values(RuleCase{"valid", rec(1, "Az09-_", kToken, 0), true},
                                         RuleCase{"any_updated_at", rec(1, "u", kToken, INT64_MIN), true},
                                         RuleCase{"v_2", rec(2, "u", kToken, 0), false},
                                         RuleCase{"v_0", rec(0, "u", kToken, 0), false},
                                         RuleCase{"user_id_64", rec(1, std::string(64, 'u'), kToken, 0), true},
                                         RuleCase{"user_id_65", rec(1, std::string(65, 'u'), kToken, 0), false},
                                         RuleCase{"user_id_empty", rec(1, "", kToken, 0), false},
                                         RuleCase{"user_id_dot", rec(1, "a.b", kToken, 0), false},
                                         RuleCase{"user_id_plus", rec(1, "a+b", kToken, 0), false},
                                         RuleCase{"token_all_allowed", rec(1, "u", "AZaz09+-./=_~xxxx", 0), true},
                                         RuleCase{"token_15", rec(1, "u", std::string(15, 't'), 0), false},
                                         RuleCase{"token_4096", rec(1, "u", std::string(4096, 't'), 0), true},
                                         RuleCase{"token_4097", rec(1, "u", std::string(4097, 't'), 0), false},
                                         RuleCase{"token_space", rec(1, "u", kToken + " ", 0), false},
                                         RuleCase{"token_percent", rec(1, "u", kToken + "%", 0), false},
                                         RuleCase{"token_comma", rec(1, "u", kToken + ",", 0), false},
                                         RuleCase{"token_high_byte", rec(1, "u", kToken + "\xc3\xa9", 0), false},
                                         RuleCase{"token_nul", rec(1, "u", kToken + std::string(1, '\0'), 0), false}),
                         [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// Compares whole strings, so member order, the absence of white space and the presence of
// updated_at are all fixed. A change to any of them fails here even if the result is still
// equivalent JSON.
TEST(SharedRecordText, ExactCompactForm) {
  EXPECT_EQ(shared_record_to_json(rec(1, "u-1", kToken, 1700000000123)),
            R"({"v":1,"user_id":"u-1","refresh_token":"abcdefghijklmnop","updated_at":1700000000123})");
  // A negative time is written with its sign, in line with the reader, which accepts -9.
  EXPECT_EQ(shared_record_to_json(rec(1, "u", kToken, -5)),
            R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop","updated_at":-5})");
}

TEST(SharedRecordText, NewRecordReadsBackWithSameValues) {
  // The clock is read on both sides of the call, so the record's time must lie between the two
  // readings. The comparisons include equality because all three readings can fall in the same
  // millisecond.
  const std::int64_t before = now_ms();
  // The token carries a slash, plus, equals sign and tilde, so the comparison after reading back
  // also shows that writing and escaping leave them unchanged.
  auto made = new_shared_record("user_7", "tok/en+=~" + kToken);
  const std::int64_t after = now_ms();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->v, 1);
  EXPECT_GE(made->updated_at, before);
  EXPECT_LE(made->updated_at, after);

  auto back = parse_shared_record(shared_record_to_json(*made));
  ASSERT_TRUE(back);
  // Asked separately because parse_shared_record does not apply the rules: it would also return a
  // record with version 255.
  EXPECT_TRUE(record_is_valid(*back));
  EXPECT_EQ(back->user_id, made->user_id);
  EXPECT_EQ(back->refresh_token, made->refresh_token);
  EXPECT_EQ(back->updated_at, made->updated_at);
}

TEST(SharedRecordText, EntryNames) {
  auto ids = shared_record_entry_ids();
  EXPECT_EQ(ids.user_name, "shared");
  // Only the ending is compared, which leaves the front part of the service name free to differ.
  // The name is printed on failure, since a plain true or false would not show it.
  EXPECT_TRUE(ids.service_name.ends_with(".desktop.signin")) << ids.service_name;
}

}  // namespace
}  // namespace shared_signin
