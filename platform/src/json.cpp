/*
 * Reads JSON text into values or a stream of events, and writes values back as compact text. read
 * first tries a quick path for a flat object of plain strings; other text goes to Reader, which
 * walks it once and reports to an Events handler, here DomBuilder, which assembles the value.
 * read_events offers the same walk to other handlers. A false from the reader or the handler ends
 * the reading, and whatever the handler has gathered by then is to be dropped.
 */
#include "platform/json.h"

#include <locale.h>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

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
  // Finds the first quote, escaped or not. In "a\"b" the body then ends in the backslash, which
  // sends the text to the full reader.
  const void* quote = std::memchr(begin, '"', text.size() - i - 1);
  if (!quote) return std::nullopt;
  const std::string_view body(begin, static_cast<const char*>(quote) - begin);
  bool ascii = true;
  for (unsigned char c : body) {
    if (c < 0x20 || c == '\\') return std::nullopt;
    ascii = ascii && c < 0x80;
  }
  if (!ascii && !unicode::is_valid_utf8(body)) return std::nullopt;
  // Two more for the quotes: for "ab" at 0 the body is 2 long and i becomes 4. On the failures
  // above i is left alone.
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
      // One value of another kind ends the attempt, so {"a":"b","c":1} is read again from its
      // start by the full reader.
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtod without the process locale's decimal point (GTK sets the user's locale).
double c_locale_strtod(const std::string& text) {
  // Made once and kept for the process. In a locale with a decimal comma, plain strtod would read
  // 1.5 as 1.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

// Walks the text with an explicit stack in place of recursion, so deep nesting uses heap memory
// and not the call stack. i_ is the next unread byte and never passes the end of text_.
class Reader {
 public:
  Reader(std::string_view text, Events& events, Values values)
      : text_(text), events_(events), any_value_(values == Values::AnyGrammarValue) {}

  bool run() {
    // Each open container on the stack; a value is read, then what may follow it.
    std::vector<char> open;
    // At the top of this loop a value must come; inside an object its key and colon have already
    // been read.
    for (;;) {
      skip_space();
      if (at_end()) return false;
      const char c = text_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        if (!(c == '{' ? events_.start_object() : events_.start_array())) return false;
        skip_space();
        const char close = c == '{' ? '}' : ']';
        // Only here may a container close without a value before the bracket. After a comma a
        // value or key is required, so [1,] and {"a":1,} fail. An empty container is never pushed
        // on open.
        if (!at_end() && text_[i_] == close) {
          ++i_;
          if (!(c == '{' ? events_.end_object() : events_.end_array())) return false;
        } else {
          open.push_back(c);
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers, or go on to the next element or member.
      for (;;) {
        skip_space();
        // The outermost value is complete. For {"a":[1]} the ] pops the array, the } pops the
        // object, and reaching the end of the text gives true.
        if (open.empty()) return at_end();
        if (at_end()) return false;
        const char next = text_[i_++];
        if (next == ',') {
          if (open.back() == '{' && !member_key()) return false;
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) return false;
        if (!(open.back() == '{' ? events_.end_object() : events_.end_array())) return false;
        open.pop_back();
      }
    }
  }

 private:
  bool at_end() const { return i_ >= text_.size(); }

  void skip_space() {
    while (!at_end() && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r')) ++i_;
  }

  // What follows the word is left to run, which rejects truex at the x.
  bool literal(std::string_view word) {
    if (text_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A key, its colon and the white space before the value.
  bool member_key() {
    skip_space();
    if (at_end() || text_[i_] != '"' || !string_body()) return false;
    // The handler may move the string out of buffer_; string_body clears it before its next use.
    if (!events_.key(buffer_)) return false;
    skip_space();
    if (at_end() || text_[i_] != ':') return false;
    ++i_;
    return true;
  }

  bool scalar() {
    switch (text_[i_]) {
      case '"': return string_body() && events_.string(buffer_);
      case 't': return literal("true") && events_.boolean(true);
      case 'f': return literal("false") && events_.boolean(false);
      case 'n': return literal("null") && events_.null();
      default: return number();
    }
  }

  bool hex4(std::uint32_t& out) {
    // Relies on i_ not being past the end, or the subtraction would wrap. A bad digit leaves i_
    // moved, which does not matter as both callers then give up.
    if (text_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[i_++];
      out <<= 4;
      if (is_digit(c)) out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // The string at text_[i_] (its opening quote), unescaped into buffer_.
  bool string_body() {
    ++i_;
    buffer_.clear();
    for (;;) {
      const std::size_t run_start = i_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(text_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      const std::string_view run = text_.substr(run_start, i_ - run_start);
      // Each run is checked by itself: a multi-byte character cannot continue across an escape, so
      // a run that ends inside one is invalid.
      if (!unicode::is_valid_utf8(run)) return false;
      buffer_.append(run);
      if (at_end() || static_cast<unsigned char>(text_[i_]) < 0x20) return false;
      if (text_[i_++] == '"') return true;
      if (at_end()) return false;
      switch (text_[i_++]) {
        case '"': buffer_.push_back('"'); break;
        case '\\': buffer_.push_back('\\'); break;
        case '/': buffer_.push_back('/'); break;
        case 'b': buffer_.push_back('\b'); break;
        case 'f': buffer_.push_back('\f'); break;
        case 'n': buffer_.push_back('\n'); break;
        case 'r': buffer_.push_back('\r'); break;
        case 't': buffer_.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(i_, 2) == "\\u") {
            const std::size_t mark = i_;
            i_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else i_ = mark;  // the next escape stands on its own
          }
          const bool lone = cp >= 0xD800 && cp <= 0xDFFF;
          if (lone && !any_value_) return false;
          unicode::append_utf8(buffer_, lone ? 0xFFFD : cp);
          break;
        }
        default: return false;
      }
    }
  }

  bool number() {
    const std::size_t start = i_;
    bool integer = true;
    if (!at_end() && text_[i_] == '-') ++i_;
    if (at_end() || !is_digit(text_[i_])) return false;
    // A leading zero ends the whole part, so in 01 the 1 is left over and run rejects it.
    if (text_[i_] == '0') {
      ++i_;
    } else {
      while (!at_end() && is_digit(text_[i_])) ++i_;
    }
    if (!at_end() && text_[i_] == '.') {
      integer = false;
      ++i_;
      if (at_end() || !is_digit(text_[i_])) return false;
      while (!at_end() && is_digit(text_[i_])) ++i_;
    }
    if (!at_end() && (text_[i_] == 'e' || text_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (!at_end() && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
      if (at_end() || !is_digit(text_[i_])) return false;
      while (!at_end() && is_digit(text_[i_])) ++i_;
    }
    Number n;
    n.text = text_.substr(start, i_ - start);
    const char* first = n.text.data();
    const char* last = first + n.text.size();
    // An integer that does not fit its type keeps the kind a new Number has. The test below counts
    // on that being Float, so such a value is read as a double and may lose digits.
    if (integer && n.text.front() == '-') {
      auto [end, err] = std::from_chars(first, last, n.signed_value);
      if (err == std::errc() && end == last) n.kind = Number::Kind::Signed;
    } else if (integer) {
      auto [end, err] = std::from_chars(first, last, n.unsigned_value);
      if (err == std::errc() && end == last) n.kind = Number::Kind::Unsigned;
    }
    if (n.kind == Number::Kind::Float) {
      // strtod_l needs a terminated string and n.text is only a view into the input, hence the
      // copy.
      n.float_value = c_locale_strtod(std::string(n.text));
      // 1e400, for one, overflows to infinity and passes only with any_value_.
      if (std::isinf(n.float_value) && !any_value_) return false;
    }
    return events_.number(n);
  }

  std::string_view text_;
  Events& events_;
  const bool any_value_;
  std::size_t i_ = 0;
  std::string buffer_;
};

// Builds the value from the events; duplicate keys keep the last member.
class DomBuilder final : public Events {
 public:
  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool value) override { return place(Json(value)); }
  bool number(const Number& n) override {
    switch (n.kind) {
      case Number::Kind::Unsigned: return place(Json(n.unsigned_value));
      case Number::Kind::Signed: return place(Json(n.signed_value));
      case Number::Kind::Float: return place(Json(n.float_value));
    }
    return false;
  }
  bool string(std::string& value) override { return place(Json(std::move(value))); }
  bool key(std::string& value) override {
    // operator[] finds or makes the member, so a repeated key points member_ at the old value,
    // which the next value replaces.
    member_ = &(*open_.back())[std::move(value)];
    return true;
  }
  bool start_object() override { return open(Json::object()); }
  bool start_array() override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  Json take() && { return std::move(root_); }

 private:
  // Where the next value goes: the root, the end of the open array, or the member just keyed.
  Json* slot(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool place(Json&& value) {
    slot(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    // The empty container goes into its parent first and is filled there, so closing it only needs
    // a pop.
    open_.push_back(slot(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;  // each stays in place: only the innermost container grows
  // Meant for use between a key and its value only; a nested object changes it, and the next key
  // sets it again before use.
  Json* member_ = nullptr;
};

}  // namespace

// Running out of memory, in the reader or in the handler, counts as a failed read; other
// exceptions from a handler pass through.
bool read_events(std::string_view text, Events& events, Values values) {
  try {
    return Reader(text, events, values).run();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

Result<Json> read(std::string_view text, Values values) {
  // values plays no part here: such a text holds no escape and no number, the two things it
  // affects.
  if (auto plain = read_plain_string_object(text)) return std::move(*plain);
  DomBuilder builder;
  if (!read_events(text, builder, values)) return fail("not JSON");
  return std::move(builder).take();
}

// The -1 gives one line without added white space. Invalid UTF-8 in a string is written as U+FFFD,
// where the default handler would throw.
std::string write_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string write_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A whole number stored as a float, such as 1.0, is called number and not integer.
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
