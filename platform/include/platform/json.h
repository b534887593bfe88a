// JSON over nlohmann-json. Json keeps object keys sorted in byte order (what request
// bodies need); OrderedJson keeps insertion order (records written with a fixed key order).
// Nothing here throws: reading gives a Result and writing replaces invalid UTF-8.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses exactly one JSON value; white space around it is allowed, anything else fails.
Result<Json> read(std::string_view text);

// Compact text with standard escaping; non-ASCII stays UTF-8, invalid UTF-8 becomes U+FFFD.
std::string write_compact(const Json& value);
std::string write_compact(const OrderedJson& value);

// The JSON type of a value in words ("null", "boolean", "integer", "number", "string",
// "array", "object"), used in type-mismatch texts.
std::string_view type_name(const Json& value);

}  // namespace platform::json
