// JSON over nlohmann-json. Json keeps object keys sorted in byte order (what request
// bodies need); OrderedJson keeps insertion order (records written with a fixed key order).
// Nothing here throws: reading gives a Result and writing replaces invalid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A number as it stands in the text. An integer literal (no fraction, no exponent) that
// fits 64 bits is exact (Unsigned when not negative, Signed when negative); any other is
// Float: the nearest double (zero below its range; infinite above it, see Values).
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  std::string_view text;
  Kind kind = Kind::Float;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
};

// What read_events reports, in the order of the text. A false return stops the reading,
// which then fails.
class Events {
 public:
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool number(const Number& value) = 0;
  // Unescaped (see Values for lone surrogates). The handler may take it.
  virtual bool string(std::string& value) = 0;
  virtual bool key(std::string& value) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;

 protected:
  ~Events() = default;
};

// Which values of the grammar a reading takes. Exact: only those with an exact value here,
// so an escape of a lone surrogate or a number beyond the range of a double fails the
// reading. AnyGrammarValue: every value the grammar allows (for texts of other programs,
// whose members of no interest must be skipped whatever they are): a lone surrogate then
// stands as U+FFFD and such a number as an infinity.
enum class Values { Exact, AnyGrammarValue };

// Reads exactly one JSON value of the grammar (RFC 8259) in UTF-8; only space, tab, line
// feed and carriage return may stand around and between its tokens (no byte order mark,
// nothing after a NUL). False on any other text or when a handler stops. Nesting depth
// costs no stack.
bool read_events(std::string_view text, Events& events, Values values = Values::Exact);

// The value of exactly one JSON value, by the rules of read_events.
Result<Json> read(std::string_view text, Values values = Values::Exact);

// Compact text with standard escaping; non-ASCII stays UTF-8, invalid UTF-8 becomes U+FFFD.
std::string write_compact(const Json& value);
std::string write_compact(const OrderedJson& value);

// The JSON type of a value in words ("null", "boolean", "integer", "number", "string",
// "array", "object"), used in type-mismatch texts.
std::string_view type_name(const Json& value);

}  // namespace platform::json
