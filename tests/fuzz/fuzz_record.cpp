// The stored sign-in record reader against two references: a small grammar check of this
// file's own, which decides independently of the JSON library whether a text is one JSON
// value and which record it holds; and the DOM reader of the same text. A record that
// keeps the rules writes back to a text that reads as the same record.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "shared_signin/record.h"

namespace {

using platform::json::Json;
using shared_signin::SharedRecord;

void require(bool condition) {
  if (!condition) std::abort();
}

bool same(const SharedRecord& a, const SharedRecord& b) {
  return a.v == b.v && a.user_id == b.user_id && a.refresh_token == b.refresh_token && a.updated_at == b.updated_at;
}

// The four members as the DOM reader sees them; none when a member is missing or of
// another type than the record allows.
std::optional<SharedRecord> from_dom(const Json& value) {
  const Json* v = nullptr;
  const Json* user = nullptr;
  const Json* token = nullptr;
  const Json* updated = nullptr;
  if (value.is_object()) {
    auto at = [&](const char* key) -> const Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    v = at("v");
    user = at("user_id");
    token = at("refresh_token");
    updated = at("updated_at");
  } else if (value.is_array() && value.size() >= 3 && value.size() <= 4) {
    v = &value[0];
    user = &value[1];
    token = &value[2];
    if (value.size() == 4) updated = &value[3];
  } else {
    return std::nullopt;
  }
  if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() > 255) return std::nullopt;
  if (!user || !user->is_string() || !token || !token->is_string()) return std::nullopt;
  SharedRecord r{static_cast<std::uint8_t>(v->get<std::uint64_t>()), user->get<std::string>(),
                 token->get<std::string>(), 0};
  if (updated) {
    if (!updated->is_number_integer()) return std::nullopt;
    if (updated->is_number_unsigned() && updated->get<std::uint64_t>() > std::uint64_t{INT64_MAX}) return std::nullopt;
    r.updated_at = updated->get<std::int64_t>();
  }
  return r;
}

// --- The reference: RFC 8259 by hand ---

struct Item {
  char type = 0;     // 'n' null, 'b' boolean, '#' number, 's' string, '[' array, '{' object
  std::string text;  // a number as written, a string unescaped
};

struct Top {
  char type = 0;
  std::vector<std::pair<std::string, Item>> members;  // of an object
  std::vector<Item> elements;                         // of an array
};

class Grammar {
 public:
  explicit Grammar(std::string_view s) : s_(s) {}
  bool too_deep = false;

  // One value with only space, tab, line feed and carriage return around it.
  bool document(Top& top) {
    space();
    Item item;
    if (!value(item, 0, &top)) return false;
    top.type = item.type;
    space();
    return i_ == s_.size();
  }

 private:
  bool more() const { return i_ < s_.size(); }
  char peek() const { return more() ? s_[i_] : '\0'; }
  void space() {
    while (more() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (peek() != c || !more()) return false;
    ++i_;
    return true;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool value(Item& item, int depth, Top* top) {
    if (depth > 5000) {
      too_deep = true;
      return false;
    }
    const char c = peek();
    if (!more()) return false;
    if (c == '{') {
      item.type = '{';
      ++i_;
      space();
      if (eat('}')) return true;
      for (;;) {
        space();
        Item key;
        if (peek() != '"' || !string(key)) return false;
        space();
        if (!eat(':')) return false;
        space();
        Item member;
        if (!value(member, depth + 1, nullptr)) return false;
        if (top) top->members.emplace_back(key.text, member);
        space();
        if (eat('}')) return true;
        if (!eat(',')) return false;
      }
    }
    if (c == '[') {
      item.type = '[';
      ++i_;
      space();
      if (eat(']')) return true;
      for (;;) {
        space();
        Item element;
        if (!value(element, depth + 1, nullptr)) return false;
        if (top) top->elements.push_back(element);
        space();
        if (eat(']')) return true;
        if (!eat(',')) return false;
      }
    }
    if (c == '"') return string(item);
    if (c == 't' || c == 'f') {
      item.type = 'b';
      return word(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      item.type = 'n';
      return word("null");
    }
    return number(item);
  }

  bool number(Item& item) {
    const std::size_t start = i_;
    eat('-');
    if (!digit(peek()) || !more()) return false;
    if (!eat('0'))
      while (more() && digit(peek())) ++i_;
    if (eat('.')) {
      if (!more() || !digit(peek())) return false;
      while (more() && digit(peek())) ++i_;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (more() && (peek() == '+' || peek() == '-')) ++i_;
      if (!more() || !digit(peek())) return false;
      while (more() && digit(peek())) ++i_;
    }
    item.type = '#';
    item.text = std::string(s_.substr(start, i_ - start));
    return true;
  }

  static void utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex(std::uint32_t& cp) {
    if (s_.size() - i_ < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      const int d = digit(c)                 ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
      if (d < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // One UTF-8 sequence of a code point (no overlong form, no surrogate, at most U+10FFFF).
  bool raw_utf8(std::string& out) {
    const auto b0 = static_cast<unsigned char>(s_[i_]);
    int length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || s_.size() - i_ < static_cast<std::size_t>(length)) return false;
    std::uint32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.append(s_.substr(i_, static_cast<std::size_t>(length)));
    i_ += static_cast<std::size_t>(length);
    return true;
  }

  // Unescaped; an escape of a lone surrogate becomes U+FFFD.
  bool string(Item& item) {
    item.type = 's';
    ++i_;
    for (;;) {
      if (!more()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (!raw_utf8(item.text)) return false;
        continue;
      }
      ++i_;
      if (!more()) return false;
      const char e = s_[i_++];
      const std::string_view simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
      if (auto at = simple.find(e); at != std::string_view::npos) {
        item.text += meaning[at];
        continue;
      }
      if (e != 'u') return false;
      std::uint32_t cp;
      if (!hex(cp)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
        const std::size_t back = i_;
        i_ += 2;
        std::uint32_t low;
        if (!hex(low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          utf8(item.text, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
        i_ = back;
      }
      utf8(item.text, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

// The record a text holds by the format's rules, from the reference's reading.
std::optional<SharedRecord> expected_record(const Top& top) {
  const Item* fields[4] = {nullptr, nullptr, nullptr, nullptr};
  static const std::string_view names[4] = {"v", "user_id", "refresh_token", "updated_at"};
  if (top.type == '{') {
    for (const auto& [key, item] : top.members) {
      for (int k = 0; k < 4; ++k) {
        if (key != names[k]) continue;
        if (fields[k]) return std::nullopt;  // one of the four twice
        fields[k] = &item;
      }
    }
  } else if (top.type == '[') {
    if (top.elements.size() < 3 || top.elements.size() > 4) return std::nullopt;
    for (std::size_t k = 0; k < top.elements.size(); ++k) fields[k] = &top.elements[k];
  } else {
    return std::nullopt;
  }
  if (!fields[0] || !fields[1] || !fields[2]) return std::nullopt;
  // v: a plain non-negative integer literal up to 255.
  const std::string& v = fields[0]->text;
  if (fields[0]->type != '#' || !all_digits(v) || v.size() > 3 || std::stoi(v) > 255) return std::nullopt;
  if (fields[1]->type != 's' || fields[2]->type != 's') return std::nullopt;
  SharedRecord r{static_cast<std::uint8_t>(std::stoi(v)), fields[1]->text, fields[2]->text, 0};
  if (fields[3]) {
    const std::string& at = fields[3]->text;
    const std::string_view digits = !at.empty() && at[0] == '-' ? std::string_view(at).substr(1) : std::string_view(at);
    if (fields[3]->type != '#' || !all_digits(digits)) return std::nullopt;
    auto [end, err] = std::from_chars(at.data(), at.data() + at.size(), r.updated_at);
    if (err != std::errc() || end != at.data() + at.size()) return std::nullopt;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = shared_signin::parse_shared_record(text);
  const auto dom = platform::json::read(text, platform::json::Values::AnyGrammarValue);

  Grammar grammar(text);
  Top top;
  const bool valid = grammar.document(top);
  if (!grammar.too_deep) {
    require(dom.ok() == valid);
    const auto expected = valid ? expected_record(top) : std::nullopt;
    require(record.has_value() == expected.has_value());
    if (record) require(same(*record, *expected));
  }

  if (record) {
    require(dom.ok());
    const auto expected = from_dom(*dom);
    require(expected.has_value() && same(*record, *expected));
  }
  if (dom) {
    // Written out again the text has no duplicate keys, so both readers must agree on it.
    if (const auto expected = from_dom(*dom)) {
      const auto again = shared_signin::parse_shared_record(platform::json::write_compact(*dom));
      require(again.has_value() && same(*again, *expected));
    }
  }
  if (record && shared_signin::record_is_valid(*record)) {
    const std::string stored = shared_signin::shared_record_to_json(*record);
    const auto back = shared_signin::parse_shared_record(stored);
    require(back.has_value() && same(*back, *record));
  }
  return 0;
}
