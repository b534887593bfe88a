/*
 * Decides whether a page may run a command, and compiles the label and origin patterns that
 * decision rests on. Both kinds of pattern become text plus wildcard offsets and go through one
 * matcher. An origin pattern is first split into eight URL components, and an address passes only
 * when each of them matches. admit_command tries the deny grants first, then the allow grants,
 * then the fallback for unguarded application commands; each grant is judged by the page's origin
 * and then by its labels.
 */
#include "framework/acl.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

namespace fw {

namespace {

// Literal text with wildcards at the given offsets. A leftmost search of each piece
// between two wildcards is enough: a later "*" can absorb whatever an earlier, leftmost
// match leaves, so no backtracking is needed.
bool wildcard_match(std::string_view pattern, std::span<const std::uint32_t> stars, std::string_view subject) {
  // Without a wildcard the comparison is exact, so an empty pattern matches only an empty subject.
  // Past this line front() and back() have an element to return.
  if (stars.empty()) return pattern == subject;
  const std::string_view head = pattern.substr(0, stars.front());
  const std::string_view tail = pattern.substr(stars.back() + 1);
  // The size test keeps head and tail from sharing bytes: "ab*ba" needs four, so "aba" fails
  // although it starts with "ab" and ends with "ba".
  if (subject.size() < head.size() + tail.size() || !subject.starts_with(head) || !subject.ends_with(tail)) {
    return false;
  }
  std::string_view rest = subject.substr(head.size(), subject.size() - head.size() - tail.size());
  // With "a*b*c" and "axbyc" the rest is "xby"; the piece "b" is found at 1, "y" remains, and the
  // last wildcard absorbs it. A single wildcard leaves no piece to look for.
  for (std::size_t i = 1; i < stars.size(); ++i) {
    const std::string_view piece = pattern.substr(stars[i - 1] + 1, stars[i] - stars[i - 1] - 1);
    if (piece.empty()) continue;
    const std::size_t at = rest.find(piece);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + piece.size());
  }
  return true;
}

// One compiled component: literal text (escapes resolved) and where its wildcards stand.
struct Component {
  // A wildcard keeps its "*" in the text as well, so the offsets alone tell it from an escaped
  // "*", which matches just itself.
  std::string text;
  std::vector<std::uint32_t> stars;

  static Component any() { return {"*", {0}}; }
  bool matches(std::string_view value) const { return wildcard_match(text, stars, value); }
  bool has_wildcard() const { return !stars.empty(); }
};

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The first character of a group name (non-ASCII bytes are refused on their own).
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || is_ascii_upper(c) || c == '_' || c == '$'; }

// Syntax that is no literal text wherever it stands, refused before the string is split: a
// named group (":" followed by a name, so "data:foobar" names no protocol) and a modifier
// after "*" (in "https://*?.velmo.io" the "?" makes the wildcard optional; it does not start
// the search).
platform::Status refuse_groups_and_modifiers(std::string_view text) {
  // True only directly after an unescaped "*".
  bool after_star = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // Skips the escaped character too, so "\:a" is no named group and the "?" in "*\?" is no
    // modifier.
    if (ch == '\\') {
      ++i;
      after_star = false;
      continue;
    }
    // A digit or "*" after the colon passes, which keeps ports such as ":8080" and ":*" usable.
    if (ch == ':' && i + 1 < text.size() && is_name_start(text[i + 1])) {
      return platform::fail("unsupported named group in the pattern \"" + std::string(text) + "\"");
    }
    if (after_star && (ch == '?' || ch == '+')) {
      return platform::fail(std::string("unsupported modifier \"") + ch + "\" in the pattern \"" + std::string(text) +
                            "\"");
    }
    after_star = ch == '*';
  }
  return {};
}

// An escaped delimiter still ends the component it stands in ("\?" in a pathname starts the
// search), which this splitter would read as a literal character: refused.
platform::Status refuse_escaped(std::string_view raw, std::string_view delimiters, std::string_view name) {
  // The bound leaves a lone trailing backslash to component(), which reports it.
  for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    // The increment steps over the escaped character, so in "\\:" the second backslash is not
    // taken as escaping the colon.
    if (delimiters.find(raw[++i]) != std::string_view::npos) {
      return platform::fail(std::string("escaped delimiter \"") + raw[i] + "\" in the " + std::string(name));
    }
  }
  return {};
}

}  // namespace

// Labels have no escapes: each "*" is a wildcard, and the offsets index the unchanged text.
LabelPattern LabelPattern::compile(std::string_view text) {
  LabelPattern p;
  p.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '*') p.stars_.push_back(static_cast<std::uint32_t>(i));
  }
  return p;
}

bool LabelPattern::matches(std::string_view label) const { return wildcard_match(text_, stars_, label); }

struct OriginPattern::Compiled {
  Component protocol, username, password, hostname, port, pathname, search, hash;
};

// Splits a constructor string into its components and compiles each one.
struct OriginPatternBuilder {
  // Only a view, and the positions found are relative to it. build() puts further builders over
  // parts of the string, so their results index that part and not the whole pattern.
  std::string_view text;

  // Position of the first unescaped character of `stops` at or after `from`, else npos.
  std::size_t find_unescaped(std::string_view stops, std::size_t from) const {
    for (std::size_t i = from; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (stops.find(text[i]) != std::string_view::npos) {
        return i;
      }
    }
    return std::string_view::npos;
  }

  // Resolves escapes and records wildcards; refuses the pattern syntax this matcher does
  // not implement, and bytes a canonical URL never holds.
  static platform::Result<Component> component(std::string_view raw, std::string_view name, bool lower,
                                               bool colon_is_literal = false) {
    Component c;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char ch = raw[i];
      const bool escaped = ch == '\\';
      if (escaped) {
        if (++i == raw.size()) return platform::fail("trailing \"\\\" in the " + std::string(name));
        ch = raw[i];
      }
      const auto byte = static_cast<unsigned char>(ch);
      // Tested after the escape is resolved, so a backslash does not let such a byte through.
      if (byte <= 0x20 || byte >= 0x7f) {
        return platform::fail("a space, control or non-ASCII byte in the " + std::string(name));
      }
      // The offset counts in the resolved text, not in raw: "a\.b*" has its "*" at 4 in raw but at
      // 3 in "a.b*". The "*" itself is appended below, and wildcard_match steps over it.
      if (!escaped && ch == '*') {
        c.stars.push_back(static_cast<std::uint32_t>(c.text.size()));
      } else if (!escaped && (ch == '(' || ch == ')' || ch == '{' || ch == '}' || ch == '?' || ch == '+' ||
                              (ch == ':' && !colon_is_literal))) {
        return platform::fail(std::string("unsupported pattern syntax \"") + ch + "\" in the " + std::string(name));
      } else if (lower && is_ascii_upper(ch)) {
        ch = static_cast<char>(ch - 'A' + 'a');
      }
      c.text.push_back(ch);
    }
    return c;
  }

  // Expects the scheme in lower case, as component() leaves the protocol. An unknown scheme gives
  // an empty view, which equals no port number.
  static std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return {};
  }

  // Cuts the string from left to right: protocol, authority, pathname, search, hash. Cutting comes
  // before escapes are resolved, because afterwards an escaped delimiter would look like a real
  // one.
  platform::Result<std::shared_ptr<const OriginPattern>> build() const {
    VELMO_TRY(refuse_groups_and_modifiers(text));
    const std::size_t colon = find_unescaped(":", 0);
    if (colon == std::string_view::npos || colon == 0) {
      return platform::fail("the pattern \"" + std::string(text) + "\" names no protocol");
    }
    auto compiled = std::make_shared<OriginPattern::Compiled>();
    VELMO_TRY(refuse_escaped(text.substr(0, colon), ":", "protocol"));
    VELMO_ASSIGN_OR_RETURN(compiled->protocol, component(text.substr(0, colon), "protocol", true));

    // These two start as empty text, not as "none": a pattern without a port matches only an
    // address whose port text is empty. User info that is not written matches anything.
    std::string_view hostname, port;
    std::optional<std::string_view> username, password;
    std::size_t pos = colon + 1;
    const bool has_authority = text.substr(pos).starts_with("//");
    if (has_authority) {
      pos += 2;
      const std::size_t end = std::min(find_unescaped("/?#", pos), text.size());
      std::string_view authority = text.substr(pos, end - pos);
      pos = end;
      VELMO_TRY(refuse_escaped(authority, "/?#@[]", "authority"));
      // The "@" ends the user info; a second one would be read into the hostname.
      const std::size_t at = OriginPatternBuilder{authority}.find_unescaped("@", 0);
      if (at != std::string_view::npos) {
        if (OriginPatternBuilder{authority}.find_unescaped("@", at + 1) != std::string_view::npos) {
          return platform::fail("more than one \"@\" in the authority");
        }
        const std::string_view info = authority.substr(0, at);
        VELMO_TRY(refuse_escaped(info, ":", "username"));
        const OriginPatternBuilder inner{info};
        const std::size_t sep = inner.find_unescaped(":", 0);
        // Without a separator the whole info is the username and the password stays "none". In
        // "1:@host" the password is present but empty, so it matches only an empty one.
        username = info.substr(0, sep);
        if (sep != std::string_view::npos) password = info.substr(sep + 1);
        authority.remove_prefix(at + 1);
      }
      // Inside brackets an escaped ":" is a literal one; outside it would start the port.
      std::size_t host_end;
      // A bracketed host runs through its "]", so its colons do not start the port: "[::1]:8080"
      // gives host_end 5 and the port "8080".
      if (authority.starts_with('[')) {
        host_end = authority.find(']');
        if (host_end == std::string_view::npos) return platform::fail("unclosed \"[\" in the hostname");
        ++host_end;
      } else {
        host_end = std::min(OriginPatternBuilder{authority}.find_unescaped(":", 0), authority.size());
        const std::string_view host = authority.substr(0, host_end);
        if (host.find_first_of("[]") != std::string_view::npos) {
          return platform::fail("\"[\" or \"]\" inside the hostname");
        }
        VELMO_TRY(refuse_escaped(host, ":", "hostname"));
      }
      hostname = authority.substr(0, host_end);
      if (host_end < authority.size()) {
        // Only a bracketed host can fail here, as in "[::1]x"; the other branch stops at a ":" or
        // at the end. Nothing after the ":" counts as no port.
        if (authority[host_end] != ':') return platform::fail("unexpected text after the hostname");
        port = authority.substr(host_end + 1);
      }
    }

    const std::size_t query_at = find_unescaped("?#", pos);
    const std::string_view pathname = text.substr(pos, std::min(query_at, text.size()) - pos);
    std::string_view search, hash;
    if (query_at != std::string_view::npos) {
      // A "#" that comes first leaves the search empty. "/a?b=1#c" gives the pathname "/a", the
      // search "b=1" and the hash "c", each of the last two without its delimiter.
      const std::size_t hash_at = text[query_at] == '#' ? query_at : find_unescaped("#", query_at + 1);
      if (text[query_at] == '?') {
        search = text.substr(query_at + 1, std::min(hash_at, text.size()) - query_at - 1);
      }
      if (hash_at != std::string_view::npos) hash = text.substr(hash_at + 1);
    }
    VELMO_TRY(refuse_escaped(pathname, "?#", "pathname"));
    VELMO_TRY(refuse_escaped(search, "#", "search"));

    const struct {
      Component* out;
      std::optional<std::string_view> raw;  // none: the component matches anything
      std::string_view name;
      bool lower;
      bool colon_is_literal;
    } parts[] = {
        {&compiled->username, username, "username", false, false},
        {&compiled->password, password, "password", false, false},
        {&compiled->hostname, hostname, "hostname", true, hostname.starts_with('[')},
        {&compiled->port, port, "port", false, false},
        {&compiled->pathname, pathname.empty() || pathname == "/" ? std::nullopt : std::optional(pathname), "pathname",
         false, false},
        {&compiled->search, search.empty() ? std::nullopt : std::optional(search), "search", false, false},
        {&compiled->hash, hash.empty() ? std::nullopt : std::optional(hash), "hash", false, false},
    };
    for (const auto& part : parts) {
      if (!part.raw) {
        *part.out = Component::any();
        continue;
      }
      VELMO_ASSIGN_OR_RETURN(*part.out, component(*part.raw, part.name, part.lower, part.colon_is_literal));
    }

    Component& p = compiled->port;
    // A port with a wildcard stays as written and is compared as text.
    if (!p.has_wildcard() && !p.text.empty()) {
      unsigned value = 0;
      const char* first = p.text.data();
      const char* last = first + p.text.size();
      const auto [end, ec] = std::from_chars(first, last, value);
      // Requiring the whole text to be consumed refuses "80a"; a number too large for the type is
      // caught through ec.
      if (ec != std::errc() || end != last || value > 65535) {
        return platform::fail("the port \"" + p.text + "\" is not a number from 0 to 65535");
      }
      // The URL parser writes ports without leading zeros and drops the default one.
      p.text = std::to_string(value);
      // With "https" a port of "0443" becomes "443" and then empty, the form an address on the
      // default port has. Under a wildcard protocol no default is known, so "443" stays.
      if (!compiled->protocol.has_wildcard() && p.text == default_port(compiled->protocol.text)) {
        p.text.clear();
      }
    }

    auto pattern = std::make_shared<OriginPattern>();
    // The pattern outlives this call, so it takes its own copy of the text.
    pattern->text_ = std::string(text);
    pattern->compiled_ = std::move(compiled);
    return std::shared_ptr<const OriginPattern>(std::move(pattern));
  }
};

platform::Result<std::shared_ptr<const OriginPattern>> OriginPattern::compile(std::string_view text) {
  return OriginPatternBuilder{text}.build();
}

// A missing query or fragment is compared as empty text, so it satisfies an unrestricted component
// but not a literal one.
bool OriginPattern::matches(const platform::url::Url& address) const {
  const Compiled& c = *compiled_;
  return c.protocol.matches(address.scheme()) && c.username.matches(address.username()) &&
         c.password.matches(address.password()) && c.hostname.matches(address.hostname()) &&
         c.port.matches(address.port_text()) && c.pathname.matches(address.pathname()) &&
         c.search.matches(address.query().value_or("")) && c.hash.matches(address.fragment().value_or(""));
}

namespace {

// A local grant covers only local pages, and any other grant only pages that are not local and
// whose address matches its pattern; a null address or pattern refuses. After that one matching
// label is enough, of the webview or of the window, and a grant with both lists empty admits
// nothing.
bool grant_admits(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label,
                  const PageOrigin& page) {
  if (grant.origin.kind == GrantOrigin::Kind::Local) {
    if (!page.local) return false;
  } else if (page.local || page.address == nullptr || grant.origin.pattern == nullptr ||
             !grant.origin.pattern->matches(*page.address)) {
    return false;
  }
  const auto matches = [](std::string_view label) {
    return [label](const LabelPattern& p) { return p.matches(label); };
  };
  return std::ranges::any_of(grant.page_view_patterns, matches(webview_label)) ||
         std::ranges::any_of(grant.window_patterns, matches(window_label));
}

// Bit i stands for grants[i]: if the first and third grants admit, the mask is 5. Zero means that
// none did.
std::uint32_t admitting_mask(const std::vector<CommandGrant>& grants, std::string_view window_label,
                             std::string_view webview_label, const PageOrigin& page) {
  std::uint32_t mask = 0;
  const std::size_t n = std::min<std::size_t>(grants.size(), 32);
  for (std::size_t i = 0; i < n; ++i) {
    if (grant_admits(grants[i], window_label, webview_label, page)) mask |= std::uint32_t{1} << i;
  }
  return mask;
}

}  // namespace

platform::Result<Admission> admit_command(const CommandAccessTable& table, std::string_view name,
                                          std::string_view window_label, std::string_view webview_label,
                                          const PageOrigin& page) {
  const auto refused = [name] { return platform::fail("Command " + std::string(name) + " not allowed by ACL"); };
  // One admitting deny grant refuses the command whatever the allow grants say, so this must stay
  // ahead of both ways to succeed. A deny grant for another window or origin has no effect here.
  if (const auto denied = table.denied.find(name);
      denied != table.denied.end() && admitting_mask(denied->second, window_label, webview_label, page) != 0) {
    return refused();
  }
  const auto allowed = table.allowed.find(name);
  const std::vector<CommandGrant>* grants = allowed == table.allowed.end() ? nullptr : &allowed->second;
  if (grants != nullptr) {
    // The pointer leads into the table's own vector and is good only while the table stands
    // unchanged; the mask's bits index that vector.
    if (const std::uint32_t mask = admitting_mask(*grants, window_label, webview_label, page)) {
      return Admission{grants, mask};
    }
  }
  // Reached when no allow grant admitted the caller. Mask 0 marks an admission that rests on no
  // grant, and grants may be null here or point to entries that did not match.
  if (!table.app_commands_guarded && page.local && !name.starts_with("plugin:")) {
    return Admission{grants, 0};
  }
  return refused();
}

}  // namespace fw
