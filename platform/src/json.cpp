#include "platform/json.h"

#include <cstring>
#include <optional>

#include "platform/unicode.h"

namespace platform::json {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

// The string at text[i] when it needs no unescaping: no backslash, no control character,
// valid UTF-8. On success i is past its closing quote.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& i) {
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const char* begin = text.data() + i + 1;
  const void* quote = std::memchr(begin, '"', text.size() - i - 1);
  if (!quote) return std::nullopt;
  const std::string_view body(begin, static_cast<const char*>(quote) - begin);
  bool ascii = true;
  for (unsigned char c : body) {
    if (c < 0x20 || c == '\\') return std::nullopt;
    ascii = ascii && c < 0x80;
  }
  if (!ascii && !unicode::is_valid_utf8(body)) return std::nullopt;
  i += body.size() + 2;
  return body;
}

// Command arguments are mostly an object of plain strings (an update chunk is one string
// of a megabyte); such a text is read without the general lexer, several times faster.
// Any other text gives none and goes to the full reader, which gives the same value for
// this shape (the last of duplicate keys wins there too).
std::optional<Json> read_plain_string_object(std::string_view text) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  Json object = Json::object();
  i = skip_space(text, i + 1);
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      auto key = plain_string(text, i);
      if (!key) return std::nullopt;
      i = skip_space(text, i);
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      i = skip_space(text, i + 1);
      auto value = plain_string(text, i);
      if (!value) return std::nullopt;
      object[std::string(*key)] = std::string(*value);
      i = skip_space(text, i);
      if (i < text.size() && text[i] == ',') {
        i = skip_space(text, i + 1);
        continue;
      }
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  if (skip_space(text, i) != text.size()) return std::nullopt;
  return object;
}

}  // namespace

Result<Json> read(std::string_view text) {
  if (auto plain = read_plain_string_object(text)) return std::move(*plain);
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("not JSON");
  return value;
}

std::string write_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace platform::json
