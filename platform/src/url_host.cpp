// Host parsing and host serialising: domains through UTS 46 (ICU), IPv4 and IPv6 addresses,
// opaque hosts.
#include "url_host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "url_encoding.h"

namespace platform::url {
namespace {

// https://url.spec.whatwg.org/#forbidden-host-code-point and #forbidden-domain-code-point: code
// points a host may not hold; a domain may not hold the wider set either.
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

// https://url.spec.whatwg.org/#ipv4-number-parser: decimal, "0x" hex (step 4) or "0" octal
// (step 5). Values saturate past 32 bits, which is all the callers need to know, so that
// arbitrarily long digit runs stay cheap; the validation-error flag is not kept, as nothing
// reports it.
bool parse_ipv4_number(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;  // 1.
  int radix = 10;               // 3.
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // 6. (an empty rest is 0) to 8.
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

}  // namespace

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view s) {
  // 1.-2.: a last empty part is dropped unless it is the only one.
  if (s.empty()) return false;
  if (s.back() == '.') s.remove_suffix(1);
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  // 4. Only ASCII digits; 5. else a number "0x" and hexadecimal digits would parse as.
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

// https://url.spec.whatwg.org/#concept-ipv4-parser
const char* parse_ipv4(std::string_view s, std::uint32_t& address) {
  // 1.-2. Split on "."; a last empty part is dropped unless it is the only one.
  if (s.size() > 1 && s.back() == '.') s.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  std::size_t start = 0;
  // 3.-5. At most four parts, each a number.
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (count == 4) return "IPv4 address with more than four parts";
    if (!parse_ipv4_number(part, numbers[count])) return "IPv4 address with a non-numeric part";
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // 7.-8. Each part but the last is a byte; the last fills the bytes that are left.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return "IPv4 address part out of range";
  }
  const std::uint64_t last = numbers[count - 1];
  if (last >= (1ull << (8 * (5 - count)))) return "IPv4 address out of range";
  // 9.-13.
  std::uint64_t v = last;
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(v);
  return nullptr;
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
void serialize_ipv4(std::string& out, std::uint32_t a) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    append_decimal(out, (a >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
const char* parse_ipv6(std::string_view in, std::uint16_t (&address)[8]) {
  // 1.-4. address, pieceIndex, compress and pointer.
  for (auto& piece : address) piece = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(in[i]) : kEof; };
  std::size_t p = 0;
  int piece = 0;
  int compress = -1;
  // 5. A leading "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return "IPv6 address starts with a single \":\"";
    p += 2;
    compress = ++piece;
  }
  // 6. Pieces, a "::" and a last IPv4 part.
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
    // 6.5. The IPv4 part: four decimal numbers without leading zeros.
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
  // 7. The pieces after "::" move to the end; 8. without "::" there must be eight.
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

// https://url.spec.whatwg.org/#concept-ipv6-serializer
void serialize_ipv6(std::string& out, const std::uint16_t (&address)[8]) {
  // 2.-3. The first longest run of two or more zero pieces becomes "::".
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
  // 4.-5. Each other piece in lower-case hexadecimal without leading zeros.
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

namespace {

const UIDNA* uts46() {
  // Nontransitional, with the bidi and joiner checks; no STD3 rules and no DNS length limits
  // (those errors are masked below). ICU's instance is immutable and safe to share.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// Errors that hyphen checks and DNS length checks raise; domains here are checked for neither.
// ICU has no switch for the hyphen checks, so a "--" in the third and fourth places is
// judged again by labels_keep_hyphen_rule.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Appends ICU's ASCII form of name and gives its error bits; false when ICU itself failed.
bool icu_to_ascii(const UIDNA* idna, std::string_view name, std::string& out, std::uint32_t& errors) {
  const std::size_t start = out.size();
  std::size_t capacity = name.size() + 32;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(start + capacity);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, name.data(), static_cast<std::int32_t>(name.size()), out.data() + start,
                               static_cast<std::int32_t>(capacity), &info, &status);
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
    const std::int32_t length =
        uidna_nameToUnicodeUTF8(idna, ascii.data(), static_cast<std::int32_t>(ascii.size()), unicode.data(),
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

// Not the standard's one call: ICU's whole-name call takes time quadratic in the number of
// labels, so a long name goes through it in pieces of whole labels, with the same result. Only
// the bidi rule spans labels: once any label is right-to-left, every label must keep the rule.
// Each piece is asked both apart: does it hold a right-to-left label (followed by "0", a label
// that breaks the rule), and do its labels keep the rule (after a right-to-left label that
// keeps it)?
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
    if (!icu_to_ascii(idna, piece, out, errors) || (errors & ~(kIgnoredIdnaErrors | UIDNA_ERROR_BIDI)) != 0 ||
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

}  // namespace

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false: UTS 46 ToASCII
// without hyphen checks, STD3 rules or DNS lengths (1.-2.), then neither an empty result nor a
// forbidden domain code point (3.).
const char* domain_to_ascii(std::string_view domain, std::string& out) {
  const std::size_t start = out.size();
  // The fast path, a departure on purpose: an ASCII domain is only lower-cased, and "xn--"
  // labels in it stay as written and are not checked as Punycode (the web-platform-tests data
  // this parser is held to accept "a.b.c.xn--pokxncvks"). A forbidden ASCII character refuses
  // the domain only when all of it is ASCII: before a combining mark it may be half of another
  // code point ("<" and U+0338 are U+226E), so a domain that needs UTS 46 is judged by what
  // that makes of it.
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
    // 1. ToASCII, a long domain in label groups (long_domain_to_ascii).
    if (domain.size() > 4096) {
      if (const char* err = long_domain_to_ascii(idna, domain, out)) return err;
    } else if (!icu_to_ascii(idna, domain, out, errors) || (errors & ~kIgnoredIdnaErrors) != 0 ||
               !labels_keep_hyphen_rule(idna, std::string_view(out).substr(start), errors)) {
      return "invalid international domain name";
    }
    // 3.2.
    if (has_any(std::string_view(out).substr(start), kForbiddenDomain)) {
      return "forbidden code point in host";
    }
  }
  // 3.1.
  if (out.size() == start) return "empty host";
  return nullptr;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser: 1. no forbidden host code point;
// 2.-3. only validation errors; 4. the C0 control percent-encode set.
const char* parse_opaque_host(std::string_view input, std::string& out) {
  if (has_any(input, kForbiddenHost)) return "forbidden code point in host";
  encode_into(out, input, kC0Bit);
  return nullptr;
}

// https://url.spec.whatwg.org/#concept-host-parser
const char* parse_host(std::string_view input, bool opaque, std::string& out) {
  // 1. An IPv6 address in brackets.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return "unclosed IPv6 address";
    std::uint16_t address[8];
    if (const char* err = parse_ipv6(input.substr(1, input.size() - 2), address)) return err;
    out += '[';
    serialize_ipv6(out, address);
    out += ']';
    return nullptr;
  }
  // 2.
  if (opaque) return parse_opaque_host(input, out);
  // 4.-6. Percent-decoded (the input is UTF-8 already), then domain to ASCII.
  const std::size_t start = out.size();
  const char* err = input.find('%') == std::string_view::npos ? domain_to_ascii(input, out)
                                                              : domain_to_ascii(percent_decode(input), out);
  if (err != nullptr) return err;
  const std::string_view ascii(out.data() + start, out.size() - start);
  // 7.
  if (ends_in_a_number(ascii)) {
    std::uint32_t address;
    if (const char* v4err = parse_ipv4(ascii, address)) return v4err;
    out.resize(start);
    serialize_ipv4(out, address);
  }
  return nullptr;
}

}  // namespace platform::url
