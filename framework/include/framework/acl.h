// Admission of command calls: the resolved capability (CommandAccessTable) and the test
// that every call passes before any handler sees it. Patterns are compiled once, when the
// table is built; admission parses nothing and allocates nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/url.h"

namespace fw {

// A window or page-view label pattern: literal characters and "*" (any run, also empty).
// The whole label must match, case-sensitive. Matching never backtracks: the literal
// pieces between the "*" are each searched once, leftmost first.
class LabelPattern {
 public:
  static LabelPattern compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::uint32_t> stars_;  // offsets of the "*" in text_
};

// A URL Pattern (protocol, username, password, hostname, port, pathname, search, hash)
// compiled from a constructor string such as "https://*.example.com". Each component is
// literal text with "*" (any run, "/" and "." included) and "\" escapes; named groups
// (":" and a name, anywhere: "data:foobar" names no protocol), regular-expression groups,
// "{}" and the modifiers "?" and "+" (also "*?" in a host) are not supported and fail to
// compile, and so do more than one "@", brackets inside a host and escaped delimiters where
// they would still end a component (an escaped ":" is literal only inside "[]", "/" only in
// the pathname and later, "?" only in the search and hash, "#" only in the hash). A component
// the text leaves out: username and password match anything; search and hash, when absent or empty, match anything; a
// pathname that is absent, empty or "/" matches anything; a host without a port matches only addresses without an
// explicit port (the URL parser drops a scheme's default port, so ":443" on https counts
// as none). Protocol and host are lower-cased when compiled; matching is case-sensitive.
class OriginPattern {
 public:
  static platform::Result<std::shared_ptr<const OriginPattern>> compile(std::string_view text);
  // True when every one of the eight components matches the parsed address.
  bool matches(const platform::url::Url& address) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
  friend struct OriginPatternBuilder;
};

struct GrantOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::shared_ptr<const OriginPattern> pattern;  // Remote only
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> page_view_patterns;
  std::optional<std::uint64_t> scope_ref;
};

struct ScopeValues {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues, std::less<>> global_scopes;
  bool app_commands_guarded = true;
};

// Where the calling page comes from: the layer's own asset scheme (Local) or an address
// of the web (Remote, with the page's address as WebKit reports it, parsed).
struct PageOrigin {
  bool local = false;
  const platform::url::Url* address = nullptr;  // Remote only
};

// The grants that admitted a call: a view of the table's grant list for the command and a
// mask of the admitting ones (the table lives as long as the process).
struct Admission {
  const std::vector<CommandGrant>* grants = nullptr;
  std::uint32_t mask = 0;
};

// Judges one call: denied first (a matching denied grant refuses), then the allowed grants
// in list order (origin first, then page-view labels, then window labels); every admitting
// grant sets its bit in the mask (a key holds at most 32 grants; later ones are never
// tried). One map lookup, no parsing, no allocation on admission. With
// app_commands_guarded false, a name without the "plugin:" prefix from a Local page is
// admitted with an empty mask. Refusal text: "Command " + name + " not allowed by ACL".
platform::Result<Admission> admit_command(const CommandAccessTable& table, std::string_view name,
                                          std::string_view window_label, std::string_view webview_label,
                                          const PageOrigin& page);

}  // namespace fw
