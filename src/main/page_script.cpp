#include "main/page_script.h"

#include <cstdint>

#include "platform/unicode.h"
#include "velmo/build_config.h"

namespace velmo {
namespace {

// The bridge script names the maker's domain through this literal; composition puts the
// build setting in its place, so the domain is typed only in the build settings.
constexpr std::string_view kMakerDomainToken = "\"@VELMO_MAKER_DOMAIN@\"";

void append_code_point_escape(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[c & 0xf];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

// Decodes one UTF-8 sequence at text[i]; an invalid byte reads as U+FFFD of length 1.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t need = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (need == 0 || i + need > text.size() || !platform::unicode::is_valid_utf8(text.substr(i, need))) {
    length = 1;
    return 0xfffd;
  }
  length = need;
  if (need == 1) return b0;
  char32_t c = b0 & (0x7f >> need);
  for (std::size_t k = 1; k < need; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  return c;
}

std::string compose_bridge_script() {
  std::string script(bridge_script());
  if (auto at = script.find(kMakerDomainToken); at != std::string::npos)
    script.replace(at, kMakerDomainToken.size(), quote_script_value(config::maker_domain));
  return script;
}

// The bridge script with the build's settings in place; made once.
const std::string& composed_bridge_script() {
  static const std::string script = compose_bridge_script();
  return script;
}

}  // namespace

std::string quote_script_value(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t c = decode_at(text, i, length);
    const std::string_view bytes = text.substr(i, length);
    i += length;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0:
        // "\0" before a digit would read as a legacy octal escape.
        if (i < text.size() && text[i] >= '0' && text[i] <= '9') append_code_point_escape(out, 0);
        else out += "\\0";
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) append_code_point_escape(out, c);
    else if (c < 0x80) out += static_cast<char>(c);
    else if (bytes.size() > 1 && platform::unicode::is_printable_not_extending(c)) out += bytes;
    else append_code_point_escape(out, c);
  }
  out += '"';
  return out;
}

std::string main_window_init_script(std::string_view start_address, std::string_view boot_language) {
  std::string script = "window.__VM_PANEL_URL=" + quote_script_value(start_address) + ";\n";
  script += "window.__VM_BOOT_LANG=" + quote_script_value(boot_language) + ";\n";
  script += composed_bridge_script();
  return script;
}

std::string page_window_init_script(std::string_view serialised_panel_address) {
  std::string script = "window.__VM_PANEL_URL=" + quote_script_value(serialised_panel_address) + ";\n";
  script += composed_bridge_script();
  return script;
}

}  // namespace velmo
