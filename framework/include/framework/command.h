// Command calls from pages. A page calls window.__SHELL__.invoke(name, args); the layer
// checks the call against the CommandAccessTable (acl.h), then hands it to a core plugin
// ("plugin:" names) or to the application's command handler. Each call gets exactly one
// reply: a JSON value that resolves the page's promise or an error text that rejects it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/acl.h"
#include "framework/app.h"

namespace fw {

// Exactly one reply per call, from any thread; later sends are ignored. A reply that is
// dropped unsent answers the page with the error "command dropped".
class CommandReply {
 public:
  void ok(const Json& value) const;
  void err(std::string text) const;
  void send(const Result<Json>& result) const;
  bool sent() const;

 private:
  friend struct Internals;
  std::shared_ptr<void> impl_;
};

using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<Json, Bytes>;  // JSON arguments, or raw bytes from the page

struct CommandCall {
  std::string name;
  Payload payload;
  RunningApp app;
  std::optional<WindowHandle> window;  // none when the calling window is already gone
  std::optional<WebViewHandle> webview;
  Admission admission;  // the grants that admitted the call
  CommandReply reply;
};

// The calling window, or the layer's error text when it cannot be given.
Result<WindowHandle> calling_window(const CommandCall& call);

// The argument reader. Each reads one key of the payload's JSON object:
//   missing required key  -> "invalid args `KEY` for command `NAME`: command NAME missing required key KEY"
//   wrong JSON type       -> "invalid args `KEY` for command `NAME`: invalid type: GOT, expected WANT"
//   bytes payload         -> "invalid args `KEY` for command `NAME`: command NAME expected a value
//                             for key KEY but the IPC call used a bytes payload"
// An optional argument that is absent or null is none. A payload that is not an object
// has no members. For a required string null is a wrong type.
namespace args {
Result<std::string> string(const CommandCall& call, std::string_view key);
Result<std::optional<std::string>> opt_string(const CommandCall& call, std::string_view key);
Result<std::optional<double>> opt_number(const CommandCall& call, std::string_view key);
// A JSON integer without sign, decimal point or exponent that fits in 64 bits.
Result<std::optional<std::uint64_t>> opt_u64(const CommandCall& call, std::string_view key);
// The same, required (null is a wrong type).
Result<std::uint64_t> u64(const CommandCall& call, std::string_view key);
}  // namespace args

}  // namespace fw
