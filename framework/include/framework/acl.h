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
class LabelPattern {
 public:
  static LabelPattern compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A URL Pattern (protocol, username, password, hostname, port, pathname, search, hash)
// compiled from a constructor string such as "https://*.example.com".
class OriginPattern {
 public:
  static platform::Result<std::shared_ptr<const OriginPattern>> compile(std::string_view text);
  bool matches(const url::Url& address) const;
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
  const url::Url* address = nullptr;  // Remote only
};

// The grants that admitted a call: a view of the table's grant list for the command and a
// mask of the admitting ones (the table lives as long as the process).
struct Admission {
  const std::vector<CommandGrant>* grants = nullptr;
  std::uint32_t mask = 0;
};

// Judges one call: denied first, then the allowed grants in list order (origin first, then
// page-view labels, then window labels). Refusal text: "Command " + name + " not allowed by ACL".
platform::Result<Admission> admit_command(const CommandAccessTable& table, std::string_view name,
                                          std::string_view window_label,
                                          std::string_view webview_label, const PageOrigin& page);

}  // namespace fw
