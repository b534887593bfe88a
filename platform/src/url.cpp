#include "platform/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/unicode.h"

namespace url {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// One bit per percent-encode set, so that one table answers for all of them.
enum : std::uint8_t {
  kC0Bit = 1,
  kFragmentBit = 2,
  kQueryBit = 4,
  kSpecialQueryBit = 8,
  kPathBit = 16,
  kUserinfoBit = 32,
  kComponentBit = 64,
};

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E) t[c] = 0x7F;
  }
  add(" \"<>`", kFragmentBit);
  add(" \"#<>", kQueryBit | kSpecialQueryBit | kPathBit | kUserinfoBit | kComponentBit);
  add("'", kSpecialQueryBit);
  add("?^`{}", kPathBit | kUserinfoBit | kComponentBit);
  add("/:;=@[\\]|", kUserinfoBit | kComponentBit);
  add("$%&+,", kComponentBit);
  return t;
}
constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

constexpr std::uint8_t bit_of(EncodeSet set) {
  switch (set) {
    case EncodeSet::C0Control: return kC0Bit;
    case EncodeSet::Fragment: return kFragmentBit;
    case EncodeSet::Query: return kQueryBit;
    case EncodeSet::SpecialQuery: return kSpecialQueryBit;
    case EncodeSet::Path: return kPathBit;
    case EncodeSet::Userinfo: return kUserinfoBit;
    case EncodeSet::Component: return kComponentBit;
  }
  return kC0Bit;
}

// Appends runs of bytes that need no escape in one go.
void encode_into(std::string& out, std::string_view bytes, std::uint8_t bit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!(kEncodeTable[b] & bit)) continue;
    out.append(bytes.data() + run, i - run);
    const char escape[3] = {'%', kHex[b >> 4], kHex[b & 15]};
    out.append(escape, 3);
    run = i + 1;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

void append_decimal(std::string& out, std::uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += digits[--n];
}

// The special schemes and their default ports (-1: none).
int special_default_port(std::string_view scheme, bool& special) {
  struct Entry {
    std::string_view name;
    int port;
  };
  static constexpr Entry kSpecial[] = {{"http", 80}, {"https", 443}, {"ws", 80},
                                       {"wss", 443}, {"ftp", 21},    {"file", -1}};
  for (const Entry& e : kSpecial) {
    if (e.name == scheme) {
      special = true;
      return e.port;
    }
  }
  special = false;
  return -1;
}

// Delimiters the scanning loops stop at, one bit per kind.
enum : std::uint8_t { kSlashBit = 1, kBackslashBit = 2, kQueryFragmentBit = 4, kColonBit = 8, kBracketBit = 16 };

constexpr std::array<std::uint8_t, 256> make_delimiter_table() {
  std::array<std::uint8_t, 256> t{};
  t['/'] = kSlashBit;
  t['\\'] = kBackslashBit;
  t['?'] = t['#'] = kQueryFragmentBit;
  t[':'] = kColonBit;
  t['['] = t[']'] = kBracketBit;
  return t;
}
constexpr std::array<std::uint8_t, 256> kDelimiterTable = make_delimiter_table();

// ---- Hosts ---------------------------------------------------------------------------------

// Code points a host may not hold; a domain may not hold the wider set either.
enum : std::uint8_t { kForbiddenHost = 1, kForbiddenDomain = 2 };

constexpr std::array<std::uint8_t, 256> make_host_table() {
  std::array<std::uint8_t, 256> t{};
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) {
    t[static_cast<unsigned char>(c)] = kForbiddenHost | kForbiddenDomain;
  }
  for (int c = 0; c <= 0x1F; ++c) t[c] |= kForbiddenDomain;
  t['%'] |= kForbiddenDomain;
  t[0x7F] |= kForbiddenDomain;
  return t;
}
constexpr std::array<std::uint8_t, 256> kHostTable = make_host_table();

bool has_any(std::string_view s, std::uint8_t flag) {
  for (char c : s) {
    if (kHostTable[static_cast<unsigned char>(c)] & flag) return true;
  }
  return false;
}

// An IPv4 part: decimal, "0x" hex or "0" octal. Values saturate past 32 bits, which is all
// the callers need to know, so that arbitrarily long digit runs stay cheap.
bool parse_ipv4_number(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  value = 0;
  for (char ch : s) {
    const int c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return false;
    }
    value = value * radix + d;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return true;
}

bool ends_in_a_number(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.') s.remove_suffix(1);
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
  if (digits) return true;
  if (last.size() < 2 || last[0] != '0' || (last[1] | 0x20) != 'x') return false;
  for (char c : last.substr(2)) {
    if (!is_hex(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

const char* parse_ipv4(std::string_view s, std::uint32_t& address) {
  if (s.size() > 1 && s.back() == '.') s.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (count == 4) return "IPv4 address with more than four parts";
    if (!parse_ipv4_number(part, numbers[count])) return "IPv4 address with a non-numeric part";
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return "IPv4 address part out of range";
  }
  const std::uint64_t last = numbers[count - 1];
  if (last >= (1ull << (8 * (5 - count)))) return "IPv4 address out of range";
  std::uint64_t v = last;
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(v);
  return nullptr;
}

void serialize_ipv4(std::string& out, std::uint32_t a) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    append_decimal(out, (a >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
}

const char* parse_ipv6(std::string_view in, std::uint16_t (&address)[8]) {
  for (auto& piece : address) piece = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(in[i]) : kEof; };
  std::size_t p = 0;
  int piece = 0;
  int compress = -1;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return "IPv6 address starts with a single \":\"";
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return "IPv6 address with too many pieces";
    if (at(p) == ':') {
      if (compress != -1) return "IPv6 address with more than one \"::\"";
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return "IPv4 part of an IPv6 address is empty";
      p -= length;
      if (piece > 6) return "IPv4 part of an IPv6 address comes too late";
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return "invalid IPv4 part of an IPv6 address";
          ++p;
        }
        if (!is_digit(at(p))) return "invalid IPv4 part of an IPv6 address";
        while (is_digit(at(p))) {
          const int digit = at(p) - '0';
          if (v4 == -1) {
            v4 = digit;
          } else if (v4 == 0) {
            return "IPv4 part of an IPv6 address with a leading zero";
          } else {
            v4 = v4 * 10 + digit;
          }
          if (v4 > 255) return "IPv4 part of an IPv6 address out of range";
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return "IPv4 part of an IPv6 address with too few parts";
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return "IPv6 address ends in a single \":\"";
    } else if (at(p) != kEof) {
      return "invalid code point in an IPv6 address";
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return "IPv6 address with too few pieces";
  }
  return nullptr;
}

void serialize_ipv6(std::string& out, const std::uint16_t (&address)[8]) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 15;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const int c = static_cast<unsigned char>(in[i]);
    if (c == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_hex(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(in[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const UIDNA* uts46() {
  // Nontransitional, with the bidi and joiner checks; no STD3 rules and no DNS length limits
  // (those errors are masked below). ICU's instance is immutable and safe to share.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// Errors that hyphen checks and DNS length checks raise; domains here are checked for neither.
// ICU has no switch for the hyphen checks, so a "--" in the third and fourth places is
// judged again by labels_keep_hyphen_rule.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Appends ICU's ASCII form of name and gives its error bits; false when ICU itself failed.
bool icu_to_ascii(const UIDNA* idna, std::string_view name, std::string& out, std::uint32_t& errors) {
  const std::size_t start = out.size();
  std::size_t capacity = name.size() + 32;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(start + capacity);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, name.data(), static_cast<std::int32_t>(name.size()),
                               out.data() + start, static_cast<std::int32_t>(capacity), &info,
                               &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
      capacity = static_cast<std::size_t>(length);
      continue;
    }
    out.resize(U_SUCCESS(status) ? start + static_cast<std::size_t>(length) : start);
    errors = info.errors;
    return U_SUCCESS(status);
  }
  out.resize(start);
  return false;
}

// Without hyphen checks a label may still not begin with "xn--" once decoded ("xn--xn---epa"
// is "xn--" and U+00E9). ICU reports such a label only as a hyphen error, so when it raised one,
// the ASCII form it gave is decoded and each label looked at.
bool labels_keep_hyphen_rule(const UIDNA* idna, std::string_view ascii, std::uint32_t errors) {
  if (!(errors & UIDNA_ERROR_HYPHEN_3_4)) return true;
  std::string unicode;
  unicode.resize(ascii.size() * 2 + 32);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = uidna_nameToUnicodeUTF8(
        idna, ascii.data(), static_cast<std::int32_t>(ascii.size()), unicode.data(),
        static_cast<std::int32_t>(unicode.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
      unicode.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return false;
    unicode.resize(static_cast<std::size_t>(length));
    for (std::size_t start = 0; start <= unicode.size();) {
      std::size_t end = unicode.find('.', start);
      if (end == std::string::npos) end = unicode.size();
      if (std::string_view(unicode).substr(start, end - start).starts_with("xn--")) return false;
      start = end + 1;
    }
    return true;
  }
  return false;
}

// Length of the label separator at s[i] (".", or a full stop that maps to it), else 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  const std::string_view rest = s.substr(i, 3);
  return rest == "\xE3\x80\x82" || rest == "\xEF\xBC\x8E" || rest == "\xEF\xBD\xA1" ? 3 : 0;
}

// ICU's whole-name call takes time quadratic in the number of labels, so a long name goes
// through it in pieces of whole labels. Only the bidi rule spans labels: once any label is
// right-to-left, every label must keep the rule. Each piece is asked both apart: does it hold
// a right-to-left label (followed by "0", a label that breaks the rule), and do its labels
// keep the rule (after a right-to-left label that keeps it)?
const char* long_domain_to_ascii(const UIDNA* idna, std::string_view domain, std::string& out) {
  constexpr std::size_t kPiece = 256;
  constexpr std::string_view kRtlLabel = "\xD7\x90.";  // U+05D0, a Hebrew letter
  bool any_rtl = false, any_breaks_bidi = false;
  std::string probe;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = std::min(start + kPiece, domain.size()), skip = 0;
    while (end < domain.size() && (skip = separator_at(domain, end)) == 0) ++end;
    const std::string_view piece = domain.substr(start, end - start);
    const std::size_t piece_start = out.size();
    std::uint32_t errors = 0;
    if (!icu_to_ascii(idna, piece, out, errors) ||
        (errors & ~(kIgnoredIdnaErrors | UIDNA_ERROR_BIDI)) != 0 ||
        !labels_keep_hyphen_rule(idna, std::string_view(out).substr(piece_start), errors)) {
      return "invalid international domain name";
    }
    if (!piece.empty()) {
      std::string scratch;
      probe.assign(piece).append(".0");
      any_rtl |= icu_to_ascii(idna, probe, scratch, errors) && (errors & UIDNA_ERROR_BIDI);
      probe.assign(kRtlLabel).append(piece);
      any_breaks_bidi |= icu_to_ascii(idna, probe, scratch, errors) && (errors & UIDNA_ERROR_BIDI);
    }
    if (end == domain.size()) break;
    out += '.';
    start = end + skip;
  }
  return any_rtl && any_breaks_bidi ? "invalid international domain name" : nullptr;
}

// Appends the ASCII form of a UTF-8 domain.
const char* domain_to_ascii(std::string_view domain, std::string& out) {
  const std::size_t start = out.size();
  // An ASCII domain is only lower-cased; "xn--" labels in it stay as written and are not
  // checked as Punycode. A forbidden ASCII character refuses the domain only when all of it is
  // ASCII: before a combining mark it may be half of another code point ("<" and U+0338 are
  // U+226E), so a domain that needs UTS 46 is judged by what that makes of it.
  out.append(domain);
  std::size_t i = start;
  bool forbidden = false;
  for (; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 0x80) break;
    forbidden |= (kHostTable[c] & kForbiddenDomain) != 0;
    out[i] = ascii_lower(static_cast<char>(c));
  }
  if (i == out.size() && forbidden) return "forbidden code point in host";
  if (i < out.size()) {
    out.resize(start);
    const UIDNA* idna = uts46();
    if (idna == nullptr) return "international domain names unavailable";
    if (domain.size() > INT32_MAX / 4) return "domain too long";
    std::uint32_t errors = 0;
    if (domain.size() > 4096) {
      if (const char* err = long_domain_to_ascii(idna, domain, out)) return err;
    } else if (!icu_to_ascii(idna, domain, out, errors) || (errors & ~kIgnoredIdnaErrors) != 0 ||
               !labels_keep_hyphen_rule(idna, std::string_view(out).substr(start), errors)) {
      return "invalid international domain name";
    }
    if (has_any(std::string_view(out).substr(start), kForbiddenDomain)) {
      return "forbidden code point in host";
    }
  }
  if (out.size() == start) return "empty host";
  return nullptr;
}

// Appends the serialised host; special hosts are domains or IP addresses, the others opaque.
const char* parse_host(std::string_view input, bool opaque, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return "unclosed IPv6 address";
    std::uint16_t address[8];
    if (const char* err = parse_ipv6(input.substr(1, input.size() - 2), address)) return err;
    out += '[';
    serialize_ipv6(out, address);
    out += ']';
    return nullptr;
  }
  if (opaque) {
    if (has_any(input, kForbiddenHost)) return "forbidden code point in host";
    encode_into(out, input, kC0Bit);
    return nullptr;
  }
  const std::size_t start = out.size();
  const char* err = input.find('%') == std::string_view::npos
                        ? domain_to_ascii(input, out)
                        : domain_to_ascii(percent_decode(input), out);
  if (err != nullptr) return err;
  const std::string_view ascii(out.data() + start, out.size() - start);
  if (ends_in_a_number(ascii)) {
    std::uint32_t address;
    if (const char* v4err = parse_ipv4(ascii, address)) return v4err;
    out.resize(start);
    serialize_ipv4(out, address);
  }
  return nullptr;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A path whose first segment is a drive letter with ":" ("/C:" or "/C:/...").
bool starts_with_drive_segment(std::string_view path) {
  return path.size() >= 3 && path[0] == '/' && is_alpha(static_cast<unsigned char>(path[1])) &&
         path[2] == ':' && (path.size() == 3 || path[3] == '/');
}

// "%2e" or "%2E", an escaped ".".
bool is_escaped_dot(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}

bool is_single_dot(std::string_view s) { return s == "." || is_escaped_dot(s); }

bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "..";
    case 4:
      return (s[0] == '.' && is_escaped_dot(s.substr(1))) ||
             (is_escaped_dot(s.substr(0, 3)) && s[3] == '.');
    case 6: return is_escaped_dot(s.substr(0, 3)) && is_escaped_dot(s.substr(3));
    default: return false;
  }
}

}  // namespace

void percent_encode(std::string_view bytes, EncodeSet set, std::string& out) {
  encode_into(out, bytes, bit_of(set));
}

// The basic URL parser's state machine, writing the serialisation as it goes: components
// come in serialisation order, so each state appends to href_ and records where its
// component ends. Path segments are added and removed at the end of href_.
class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base) : in_(input), base_(base) {
    url_.href_.reserve(input.size() + 16 + (base ? base->href_.size() : 0));
  }

  platform::Result<Url> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
    Done,
    Failure,
  };
  enum class BaseUpTo { Scheme, Authority, Path, Query };

  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  int c() const { return at(p_); }
  bool is_slash(int ch) const { return ch == '/' || (url_.special_ && ch == '\\'); }
  // "/", "?", "#" and, for special URLs, "\" end the authority and each path segment.
  std::uint8_t authority_end() const {
    return kSlashBit | kQueryFragmentBit | (url_.special_ ? kBackslashBit : 0);
  }
  bool ends_authority(int ch) const {
    return ch == kEof || (kDelimiterTable[static_cast<unsigned char>(ch)] & authority_end());
  }
  // The first delimiter of the given kinds at or after i, or the end of the input.
  std::size_t scan(std::size_t i, std::uint8_t kinds) const {
    while (i < in_.size() && !(kDelimiterTable[static_cast<unsigned char>(in_[i])] & kinds)) ++i;
    return i;
  }
  bool base_is_file() const { return base_ != nullptr && base_->scheme() == "file"; }

  State fail(const char* reason) {
    error_ = reason;
    return State::Failure;
  }
  void scheme_known();
  void no_authority();
  void empty_host();
  void take_base(BaseUpTo upto);
  void shorten_path();
  void finish_segment(std::size_t segment, bool slash);

  State scheme();
  State no_scheme();
  State from_base_path(int ch);
  State relative();
  State relative_slash();
  State authority();
  State host();
  State port();
  State file();
  State file_slash();
  State file_host();
  State path_start();
  State path();
  State opaque_path();
  State query();
  State fragment();

  std::string_view in_;
  const Url* base_;
  std::size_t p_ = 0;
  Url url_;
  std::string& out_ = url_.href_;
  int default_port_ = -1;
  bool file_ = false;
  const char* error_ = "";
};

void UrlParser::scheme_known() {
  const std::string_view name(url_.href_.data(), url_.scheme_end_);
  default_port_ = special_default_port(name, url_.special_);
  file_ = name == "file";
}

// A URL without "//": the empty username, host and port sit right after the ":".
void UrlParser::no_authority() {
  url_.username_end_ = url_.host_start_ = url_.host_end_ = url_.port_end_ = url_.path_start_ =
      out_.size();
}

void UrlParser::empty_host() {
  out_ += "//";
  no_authority();
  url_.has_host_ = true;
}

// Copies the base's components up to and including the given one.
void UrlParser::take_base(BaseUpTo upto) {
  const Url& b = *base_;
  url_.scheme_end_ = b.scheme_end_;
  if (upto == BaseUpTo::Scheme) {
    out_.assign(b.href_, 0, b.scheme_end_ + 1);
    scheme_known();
    return;
  }
  out_.assign(b.href_, 0, b.port_end_);
  scheme_known();
  url_.username_end_ = b.username_end_;
  url_.host_start_ = b.host_start_;
  url_.host_end_ = b.host_end_;
  url_.port_end_ = b.port_end_;
  url_.port_ = b.port_;
  url_.has_host_ = b.has_host_;
  url_.has_credentials_ = b.has_credentials_;
  url_.path_start_ = out_.size();
  if (upto == BaseUpTo::Authority) return;
  out_.append(b.pathname());
  url_.opaque_path_ = b.opaque_path_;
  if (upto == BaseUpTo::Query && b.has_query_) {
    url_.has_query_ = true;
    url_.query_start_ = out_.size();
    out_.append(b.href_, b.query_start_, b.fragment_start_ - b.query_start_);
  }
}

// Drops the last path segment; a file URL keeps a lone drive letter. The scan back only
// crosses bytes that are then removed, so this stays linear over a whole parse.
void UrlParser::shorten_path() {
  const std::size_t start = url_.path_start_;
  const std::size_t size = out_.size();
  if (size == start) return;
  if (file_ && size - start == 3 && starts_with_drive_segment(std::string_view(out_).substr(start))) {
    return;
  }
  out_.resize(out_.rfind('/'));
}

// The segment starting at "/" in out_[segment] has ended (slash: at a separator).
void UrlParser::finish_segment(std::size_t segment, bool slash) {
  const std::string_view text(out_.data() + segment + 1, out_.size() - segment - 1);
  if (is_double_dot(text)) {
    out_.resize(segment);
    shorten_path();
    if (!slash) out_ += '/';
  } else if (is_single_dot(text)) {
    out_.resize(segment);
    if (!slash) out_ += '/';
  } else if (file_ && segment == url_.path_start_ && is_windows_drive_letter(text)) {
    out_[segment + 2] = ':';
  }
}

platform::Result<Url> UrlParser::run() {
  State state = State::SchemeStart;
  for (;;) {
    switch (state) {
      case State::SchemeStart: state = is_alpha(c()) ? State::Scheme : State::NoScheme; break;
      case State::Scheme: state = scheme(); break;
      case State::NoScheme: state = no_scheme(); break;
      case State::SpecialRelativeOrAuthority:
        if (c() == '/' && at(p_ + 1) == '/') {
          p_ += 2;
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          state = State::Relative;
        }
        break;
      case State::PathOrAuthority:
        if (c() == '/') {
          ++p_;
          state = State::Authority;
        } else {
          no_authority();
          state = State::Path;
        }
        break;
      case State::Relative: state = relative(); break;
      case State::RelativeSlash: state = relative_slash(); break;
      case State::SpecialAuthoritySlashes:
        if (c() == '/' && at(p_ + 1) == '/') p_ += 2;
        state = State::SpecialAuthorityIgnoreSlashes;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        while (c() == '/' || c() == '\\') ++p_;
        state = State::Authority;
        break;
      case State::Authority: state = authority(); break;
      case State::Host: state = host(); break;
      case State::Port: state = port(); break;
      case State::File: state = file(); break;
      case State::FileSlash: state = file_slash(); break;
      case State::FileHost: state = file_host(); break;
      case State::PathStart: state = path_start(); break;
      case State::Path: state = path(); break;
      case State::OpaquePath: state = opaque_path(); break;
      case State::Query: state = query(); break;
      case State::Fragment: state = fragment(); break;
      case State::Failure: return platform::fail(error_);
      case State::Done: {
        if (!url_.has_fragment_) url_.fragment_start_ = out_.size();
        if (!url_.has_query_) url_.query_start_ = url_.fragment_start_;
        // A hostless path that starts with an empty segment would read back as a host.
        if (!url_.has_host_ && !url_.opaque_path_ && url_.query_start_ - url_.path_start_ > 1 &&
            out_[url_.path_start_] == '/' && out_[url_.path_start_ + 1] == '/') {
          out_.insert(url_.path_start_, "/.");
          url_.path_start_ += 2;
          url_.query_start_ += 2;
          url_.fragment_start_ += 2;
        }
        return std::move(url_);
      }
    }
  }
}

UrlParser::State UrlParser::scheme() {
  std::size_t q = p_;
  for (int ch = at(q); is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.';
       ch = at(++q)) {
  }
  if (at(q) != ':') {
    p_ = 0;
    return State::NoScheme;
  }
  for (std::size_t i = p_; i < q; ++i) out_ += ascii_lower(in_[i]);
  url_.scheme_end_ = out_.size();
  out_ += ':';
  scheme_known();
  p_ = q + 1;
  const std::string_view name(out_.data(), url_.scheme_end_);
  if (file_) return State::File;
  if (url_.special_) {
    return base_ != nullptr && base_->scheme() == name ? State::SpecialRelativeOrAuthority
                                                      : State::SpecialAuthoritySlashes;
  }
  if (c() == '/') {
    ++p_;
    return State::PathOrAuthority;
  }
  no_authority();
  url_.opaque_path_ = true;
  return State::OpaquePath;
}

UrlParser::State UrlParser::no_scheme() {
  if (base_ == nullptr) return fail("relative URL without a base");
  if (base_->opaque_path_) {
    if (c() != '#') return fail("relative URL against a base with an opaque path");
    take_base(BaseUpTo::Query);
    ++p_;
    return State::Fragment;
  }
  return base_is_file() ? State::File : State::Relative;
}

// A reference that starts with ch where the base's path ends: "?" gives the base a new query,
// "#" a new fragment, the end drops only the fragment; anything else goes on in the path
// (which the caller may shorten first).
UrlParser::State UrlParser::from_base_path(int ch) {
  if (ch == '?') {
    take_base(BaseUpTo::Path);
    ++p_;
    return State::Query;
  }
  if (ch == '#' || ch == kEof) {
    take_base(BaseUpTo::Query);
    if (ch == kEof) return State::Done;
    ++p_;
    return State::Fragment;
  }
  take_base(BaseUpTo::Path);
  return State::Path;
}

UrlParser::State UrlParser::relative() {
  const int ch = c();
  url_.special_ = base_->special_;
  if (is_slash(ch)) {
    take_base(BaseUpTo::Scheme);
    ++p_;
    return State::RelativeSlash;
  }
  const State next = from_base_path(ch);
  if (next == State::Path) shorten_path();
  return next;
}

UrlParser::State UrlParser::relative_slash() {
  const int ch = c();
  if (url_.special_ && (ch == '/' || ch == '\\')) {
    ++p_;
    return State::SpecialAuthorityIgnoreSlashes;
  }
  if (ch == '/') {
    ++p_;
    return State::Authority;
  }
  take_base(BaseUpTo::Authority);
  return State::Path;
}

// Userinfo ends at the last "@" before the end of the authority; the first ":" in it splits
// username from password.
UrlParser::State UrlParser::authority() {
  const std::size_t end = scan(p_, authority_end());
  out_ += "//";
  const std::size_t user_start = out_.size();
  const std::size_t at_sign = in_.substr(p_, end - p_).rfind('@');
  if (at_sign != std::string_view::npos) {
    const std::string_view userinfo = in_.substr(p_, at_sign);
    const std::size_t colon = userinfo.find(':');
    encode_into(out_, userinfo.substr(0, colon), kUserinfoBit);
    url_.username_end_ = out_.size();
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      out_ += ':';
      encode_into(out_, userinfo.substr(colon + 1), kUserinfoBit);
    }
    if (out_.size() > user_start) {
      out_ += '@';
      url_.has_credentials_ = true;
    }
    p_ += at_sign + 1;
    if (p_ == end) return fail("credentials without a host");
  } else {
    url_.username_end_ = user_start;
  }
  url_.host_start_ = out_.size();
  return State::Host;
}

UrlParser::State UrlParser::host() {
  // A ":" inside brackets belongs to an IPv6 address, not to the port.
  std::size_t q = p_;
  bool in_brackets = false;
  for (;;) {
    q = scan(q, authority_end() | kBracketBit | (in_brackets ? 0 : kColonBit));
    if (at(q) != '[' && at(q) != ']') break;
    in_brackets = at(q) == '[';
    ++q;
  }
  const bool has_port = at(q) == ':';
  const std::string_view buffer = in_.substr(p_, q - p_);
  if (buffer.empty() && (has_port || url_.special_)) return fail("missing host");
  if (const char* err = parse_host(buffer, !url_.special_, out_)) return fail(err);
  url_.has_host_ = true;
  url_.host_end_ = url_.port_end_ = out_.size();
  p_ = has_port ? q + 1 : q;
  return has_port ? State::Port : State::PathStart;
}

UrlParser::State UrlParser::port() {
  std::size_t q = p_;
  std::uint32_t value = 0;
  for (; is_digit(at(q)); ++q) {
    if (value <= 0xFFFF) value = value * 10 + static_cast<std::uint32_t>(at(q) - '0');
  }
  if (!ends_authority(at(q))) return fail("invalid port");
  if (q > p_) {
    if (value > 0xFFFF) return fail("port out of range");
    if (static_cast<int>(value) != default_port_) {
      out_ += ':';
      append_decimal(out_, value);
      url_.port_ = static_cast<std::uint16_t>(value);
    }
  }
  url_.port_end_ = out_.size();
  p_ = q;
  return State::PathStart;
}

UrlParser::State UrlParser::file() {
  if (out_.empty()) {  // came here without a scheme, against a file base
    out_ = "file:";
    url_.scheme_end_ = 4;
    scheme_known();
  }
  const int ch = c();
  if (ch == '/' || ch == '\\') {
    ++p_;
    return State::FileSlash;
  }
  if (!base_is_file()) {
    empty_host();
    return State::Path;
  }
  const State next = from_base_path(ch);
  if (next != State::Path) return next;
  if (starts_with_windows_drive_letter(in_.substr(p_))) {
    out_.resize(url_.path_start_);
  } else {
    shorten_path();
  }
  return State::Path;
}

UrlParser::State UrlParser::file_slash() {
  const int ch = c();
  if (ch == '/' || ch == '\\') {
    ++p_;
    return State::FileHost;
  }
  if (!base_is_file()) {
    empty_host();
    return State::Path;
  }
  take_base(BaseUpTo::Authority);
  const std::string_view base_path = base_->pathname();
  if (!starts_with_windows_drive_letter(in_.substr(p_)) && starts_with_drive_segment(base_path)) {
    out_.append(base_path.substr(0, 3));
  }
  return State::Path;
}

UrlParser::State UrlParser::file_host() {
  const std::size_t q = scan(p_, authority_end());
  const std::string_view buffer = in_.substr(p_, q - p_);
  if (is_windows_drive_letter(buffer)) {
    // "file://C:/" names a drive, not a host: the path state takes the letter from here.
    empty_host();
    return State::Path;
  }
  empty_host();
  if (!buffer.empty()) {
    if (const char* err = parse_host(buffer, false, out_)) return fail(err);
    if (std::string_view(out_).substr(url_.host_start_) == "localhost") out_.resize(url_.host_start_);
    url_.host_end_ = url_.port_end_ = out_.size();
  }
  p_ = q;
  return State::PathStart;
}

UrlParser::State UrlParser::path_start() {
  url_.path_start_ = out_.size();
  const int ch = c();
  if (url_.special_) {
    if (ch == '/' || ch == '\\') ++p_;
    return State::Path;
  }
  if (ch == '?') {
    ++p_;
    return State::Query;
  }
  if (ch == '#') {
    ++p_;
    return State::Fragment;
  }
  if (ch == kEof) return State::Done;
  if (ch == '/') ++p_;
  return State::Path;
}

UrlParser::State UrlParser::path() {
  for (;;) {
    const std::size_t segment = out_.size();
    out_ += '/';
    const std::size_t q = scan(p_, authority_end());
    encode_into(out_, in_.substr(p_, q - p_), kPathBit);
    p_ = q;
    const bool slash = is_slash(c());
    finish_segment(segment, slash);
    if (!slash) break;
    ++p_;
  }
  if (c() == kEof) return State::Done;
  return c() == '?' ? (++p_, State::Query) : (++p_, State::Fragment);
}

UrlParser::State UrlParser::opaque_path() {
  const std::size_t q = scan(p_, kQueryFragmentBit);
  // A space right before the query or fragment is escaped, so that it survives a re-parse.
  const bool escape_last_space = q < in_.size() && q > p_ && in_[q - 1] == ' ';
  encode_into(out_, in_.substr(p_, q - p_ - (escape_last_space ? 1 : 0)), kC0Bit);
  if (escape_last_space) out_ += "%20";
  p_ = q;
  if (c() == kEof) return State::Done;
  return c() == '?' ? (++p_, State::Query) : (++p_, State::Fragment);
}

UrlParser::State UrlParser::query() {
  url_.has_query_ = true;
  url_.query_start_ = out_.size();
  out_ += '?';
  std::size_t q = in_.find('#', p_);
  if (q == std::string_view::npos) q = in_.size();
  encode_into(out_, in_.substr(p_, q - p_), url_.special_ ? kSpecialQueryBit : kQueryBit);
  p_ = q;
  if (c() == kEof) return State::Done;
  ++p_;
  return State::Fragment;
}

UrlParser::State UrlParser::fragment() {
  url_.has_fragment_ = true;
  url_.fragment_start_ = out_.size();
  out_ += '#';
  encode_into(out_, in_.substr(p_), kFragmentBit);
  p_ = in_.size();
  return State::Done;
}

platform::Result<Url> Url::parse(std::string_view input, const Url* base) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Printable ASCII needs no repair; look closer only past the first other byte.
  std::size_t first_other = 0;
  while (first_other < input.size() &&
         static_cast<unsigned char>(input[first_other]) - 0x20u < 0x60u) {
    ++first_other;
  }
  bool has_tab_or_newline = false, ascii = true;
  for (char ch : input.substr(first_other)) {
    const auto b = static_cast<unsigned char>(ch);
    has_tab_or_newline |= b == '\t' || b == '\n' || b == '\r';
    ascii &= b < 0x80;
  }
  std::string cleaned;
  if (!ascii && !platform::unicode::is_valid_utf8(input)) {
    cleaned = platform::unicode::to_utf8_lossy(input);
    input = cleaned;
  }
  if (has_tab_or_newline) {
    std::string kept;
    kept.reserve(input.size());
    for (char ch : input) {
      if (ch != '\t' && ch != '\n' && ch != '\r') kept += ch;
    }
    cleaned = std::move(kept);
    input = cleaned;
  }
  return UrlParser(input, base).run();
}

std::string_view Url::href() const { return href_; }

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    std::string origin(protocol());
    origin += "//";
    origin += host();
    return origin;
  }
  if (s == "blob") {
    auto inner = Url::parse(pathname());
    if (inner.ok() && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
  }
  return "null";
}

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::protocol() const { return std::string_view(href_).substr(0, scheme_end_ + 1); }

std::string_view Url::username() const {
  if (!has_credentials_) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - scheme_end_ - 3);
}

std::string_view Url::password() const {
  if (!has_credentials_ || host_start_ - 1 <= username_end_) return {};
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - username_end_ - 1);
}

bool Url::has_host() const { return has_host_; }

std::string_view Url::hostname() const {
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::string_view Url::host() const {
  return std::string_view(href_).substr(host_start_, port_end_ - host_start_);
}

std::optional<std::uint16_t> Url::port() const { return port_; }

std::string_view Url::port_text() const {
  if (!port_) return {};
  return std::string_view(href_).substr(host_end_ + 1, port_end_ - host_end_ - 1);
}

std::string_view Url::pathname() const {
  return std::string_view(href_).substr(path_start_, query_start_ - path_start_);
}

std::string_view Url::search() const {
  if (!has_query_ || fragment_start_ - query_start_ <= 1) return {};
  return std::string_view(href_).substr(query_start_, fragment_start_ - query_start_);
}

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return std::string_view(href_).substr(query_start_ + 1, fragment_start_ - query_start_ - 1);
}

std::string_view Url::hash() const {
  if (!has_fragment_ || href_.size() - fragment_start_ <= 1) return {};
  return std::string_view(href_).substr(fragment_start_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}

bool Url::has_opaque_path() const { return opaque_path_; }

bool Url::is_special() const { return special_; }

}  // namespace url
