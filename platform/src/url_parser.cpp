// The basic URL parser: its states, writing the serialisation as they go.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/unicode.h"
#include "platform/url.h"
#include "url_encoding.h"
#include "url_host.h"

namespace platform::url {
namespace {

// https://url.spec.whatwg.org/#special-scheme and #default-port (-1: none).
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

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A path whose first segment is a https://url.spec.whatwg.org/#normalized-windows-drive-letter
// (a drive letter with ":" ("/C:" or "/C:/...").
bool starts_with_drive_segment(std::string_view path) {
  return path.size() >= 3 && path[0] == '/' && is_alpha(static_cast<unsigned char>(path[1])) && path[2] == ':' &&
         (path.size() == 3 || path[3] == '/');
}

// "%2e" or "%2E", an escaped ".".
bool is_escaped_dot(std::string_view s) { return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e'; }

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot(std::string_view s) { return s == "." || is_escaped_dot(s); }

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "..";
    case 4: return (s[0] == '.' && is_escaped_dot(s.substr(1))) || (is_escaped_dot(s.substr(0, 3)) && s[3] == '.');
    case 6: return is_escaped_dot(s.substr(0, 3)) && is_escaped_dot(s.substr(3));
    default: return false;
  }
}

}  // namespace

// https://url.spec.whatwg.org/#concept-basic-url-parser, without url and state override
// (nothing here uses them). A departure in form, not in result: the states write the
// serialisation (#concept-url-serializer) as they go instead of filling in a URL record.
// Components come in serialisation order, so each state appends to href_ and records where its
// component ends; path segments are added and removed at the end of href_. A state scans its
// whole component at once where the standard takes one code point per turn.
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
  std::uint8_t authority_end() const { return kSlashBit | kQueryFragmentBit | (url_.special_ ? kBackslashBit : 0); }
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
  url_.username_end_ = url_.host_start_ = url_.host_end_ = url_.port_end_ = url_.path_start_ = out_.size();
}

void UrlParser::empty_host() {
  out_ += "//";
  no_authority();
  url_.has_host_ = true;
}

// Copies the base's components up to and including the given one (the "set url's ... to
// base's ..." steps of the relative and file states).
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

// https://url.spec.whatwg.org/#shorten-a-urls-path: drops the last path segment; a file URL keeps
// a lone normalized drive letter. The scan back only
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

// The end of a segment in the path state (#path-state): the segment starting at "/" in
// out_[segment] has ended (slash: at a separator); ".." shortens the path, "." is dropped, and
// a first segment that is a drive letter gets its ":".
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

// The state machine's loop; Done also ends the path as the API's serialiser does
// (#url-serializing: "/." before a hostless path that starts with "//").
platform::Result<Url> UrlParser::run() {
  State state = State::SchemeStart;
  for (;;) {
    switch (state) {
      // #scheme-start-state
      case State::SchemeStart: state = is_alpha(c()) ? State::Scheme : State::NoScheme; break;
      case State::Scheme: state = scheme(); break;
      case State::NoScheme: state = no_scheme(); break;
      // #special-relative-or-authority-state
      case State::SpecialRelativeOrAuthority:
        if (c() == '/' && at(p_ + 1) == '/') {
          p_ += 2;
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          state = State::Relative;
        }
        break;
      // #path-or-authority-state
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
      // #special-authority-slashes-state
      case State::SpecialAuthoritySlashes:
        if (c() == '/' && at(p_ + 1) == '/') p_ += 2;
        state = State::SpecialAuthorityIgnoreSlashes;
        break;
      // #special-authority-ignore-slashes-state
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

// https://url.spec.whatwg.org/#scheme-state: the scheme in lower case up to ":", then the state
// that follows; without a ":" the parse starts over in the no scheme state.
UrlParser::State UrlParser::scheme() {
  std::size_t q = p_;
  for (int ch = at(q); is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.'; ch = at(++q)) {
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

// https://url.spec.whatwg.org/#no-scheme-state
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

// Steps the relative and file states share: a reference that starts with ch where the base's
// path ends. "?" gives the base a new query, "#" a new fragment, the end drops only the
// fragment; anything else goes on in the path (which the caller may shorten first).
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

// https://url.spec.whatwg.org/#relative-state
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

// https://url.spec.whatwg.org/#relative-slash-state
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
// https://url.spec.whatwg.org/#authority-state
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

// https://url.spec.whatwg.org/#host-state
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

// https://url.spec.whatwg.org/#port-state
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

// https://url.spec.whatwg.org/#file-state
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

// https://url.spec.whatwg.org/#file-slash-state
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

// https://url.spec.whatwg.org/#file-host-state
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

// https://url.spec.whatwg.org/#path-start-state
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

// https://url.spec.whatwg.org/#path-state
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

// https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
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

// https://url.spec.whatwg.org/#query-state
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

// https://url.spec.whatwg.org/#fragment-state
UrlParser::State UrlParser::fragment() {
  url_.has_fragment_ = true;
  url_.fragment_start_ = out_.size();
  out_ += '#';
  encode_into(out_, in_.substr(p_), kFragmentBit);
  p_ = in_.size();
  return State::Done;
}

// The basic URL parser's first steps (#concept-basic-url-parser 1.-3.): leading and trailing C0
// control or space stripped, tab and newline removed; invalid UTF-8 read as U+FFFD, as the
// decoding of the input would.
platform::Result<Url> Url::parse(std::string_view input, const Url* base) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // A fast path that changes nothing: printable ASCII needs no repair, so look closer only
  // past the first other byte.
  std::size_t first_other = 0;
  while (first_other < input.size() && static_cast<unsigned char>(input[first_other]) - 0x20u < 0x60u) {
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

}  // namespace platform::url
