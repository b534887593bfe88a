// The argument reader: texts of missing keys, wrong types and bytes payloads; optional
// arguments that are absent or null.
#include <gtest/gtest.h>

#include "framework/command.h"

namespace {

using fw::Json;

// Takes only text that parses, since the result is dereferenced unchecked. The name "cmd" turns up
// in the expected error texts.
fw::CommandCall call_with(const char* args_json) {
  fw::CommandCall call;
  call.name = "cmd";
  call.payload = *platform::json::read(args_json);
  return call;
}

// The same call with raw bytes in place of JSON, so there are no keys to look up.
fw::CommandCall bytes_call() {
  fw::CommandCall call;
  call.name = "cmd";
  call.payload = fw::Bytes{1, 2, 3};
  return call;
}

// The text of a failed read, or "ok:" + the value read.
template <class T>
std::string outcome(const platform::Result<T>& r) {
  // The plain types are handled first, at compile time, because the emptiness test after them is
  // meant for optionals: on a plain integer it would turn 0 into "none". For an optional holding 0
  // it asks about the optional, so the outcome is "ok:0". Numbers go through a JSON dump, which is
  // why -3 read as a number shows as "-3.0".
  if (!r) return r.error();
  if constexpr (std::is_same_v<T, std::string>) return "ok:" + *r;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "ok:" + std::to_string(*r);
  else if (!*r) return "ok:none";
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return "ok:" + **r;
  else return "ok:" + Json(**r).dump();
}

// One row: the JSON arguments, the reader to use and the exact text outcome() must give.
struct Case {
  const char* args;
  const char* reader;  // string, opt_string, opt_number, opt_u64, u64
  const char* expected;
};

// Reads the key "k" with the named reader. A name not listed here falls through to u64, so a new
// reader needs its own line.
std::string read(const fw::CommandCall& call, std::string_view reader) {
  if (reader == "string") return outcome(fw::args::string(call, "k"));
  if (reader == "opt_string") return outcome(fw::args::opt_string(call, "k"));
  if (reader == "opt_number") return outcome(fw::args::opt_number(call, "k"));
  if (reader == "opt_u64") return outcome(fw::args::opt_u64(call, "k"));
  return outcome(fw::args::u64(call, "k"));
}

// Shared by the required readers, string and u64; the optional ones answer "ok:none" for a missing
// key.
const char* kMissing = "invalid args `k` for command `cmd`: command cmd missing required key k";

TEST(ArgumentReader, ReadsAndRefusesAsTheTableSays) {
  // The unsigned rows go by how the JSON number was parsed, not by its value. 18446744073709551615
  // is the largest 64-bit value and is accepted; one more no longer fits an integer and is
  // reported as "number", as are 10.0 and 1e3. -0 is parsed as a signed integer and refused like
  // -1.
  const Case cases[] = {
      {R"({"k":"v"})", "string", "ok:v"},
      {R"({})", "string", kMissing},
      {R"([1,2])", "string", kMissing},  // not an object: no members
      {R"({"k":null})", "string", "invalid args `k` for command `cmd`: invalid type: null, expected a string"},
      {R"({"k":5})", "string", "invalid args `k` for command `cmd`: invalid type: integer, expected a string"},
      {R"({})", "opt_string", "ok:none"},
      {R"({"k":null})", "opt_string", "ok:none"},
      {R"({"k":"x"})", "opt_string", "ok:x"},
      {R"({"k":true})", "opt_string", "invalid args `k` for command `cmd`: invalid type: boolean, expected a string"},
      {R"({"k":1000.5})", "opt_number", "ok:1000.5"},
      {R"({"k":-3})", "opt_number", "ok:-3.0"},
      {R"({"k":"1"})", "opt_number", "invalid args `k` for command `cmd`: invalid type: string, expected a number"},
      {R"({"k":18446744073709551615})", "opt_u64", "ok:18446744073709551615"},
      {R"({"k":0})", "opt_u64", "ok:0"},
      {R"({"k":null})", "opt_u64", "ok:none"},
      {R"({"k":-1})", "opt_u64",
       "invalid args `k` for command `cmd`: invalid type: integer, expected an unsigned 64-bit integer"},
      {R"({"k":-0})", "opt_u64",
       "invalid args `k` for command `cmd`: invalid type: integer, expected an unsigned 64-bit integer"},
      {R"({"k":10.0})", "opt_u64",
       "invalid args `k` for command `cmd`: invalid type: number, expected an unsigned 64-bit integer"},
      {R"({"k":1e3})", "opt_u64",
       "invalid args `k` for command `cmd`: invalid type: number, expected an unsigned 64-bit integer"},
      {R"({"k":18446744073709551616})", "opt_u64",
       "invalid args `k` for command `cmd`: invalid type: number, expected an unsigned 64-bit integer"},
      {R"({"k":7})", "u64", "ok:7"},
      {R"({})", "u64", kMissing},
      {R"({"k":null})", "u64",
       "invalid args `k` for command `cmd`: invalid type: null, expected an unsigned 64-bit integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + " " + c.args);
    EXPECT_EQ(read(call_with(c.args), c.reader), c.expected);
  }
}

// Optional readers fail here too: a bytes payload is an error, not an absent argument.
TEST(ArgumentReader, BytesPayloadFailsTheFirstReadOfEveryReader) {
  const std::string expected =
      "invalid args `k` for command `cmd`: command cmd expected a value for key k but the IPC call used a bytes "
      "payload";
  for (const char* reader : {"string", "opt_string", "opt_number", "opt_u64", "u64"}) {
    SCOPED_TRACE(reader);
    // A new call for each reader, so each one is making the first read of its call.
    EXPECT_EQ(read(bytes_call(), reader), expected);
  }
}

}  // namespace
