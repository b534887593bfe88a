// The command channel: calls arrive as script messages with a reply, are checked for the
// run's invoke key, admitted against the access table for the page's origin and the
// window's label, and handed to a core plugin or to the application's handler. Every
// admitted or refused call gets exactly one reply.
//
// Message forms (built by js/channel.js):
//   JSON arguments: key + arguments as JSON text + "\n" + command name
//   raw bytes:      [key + command name, the bytes as a string of code points 0-255]
// A reply is the JSON text of the value (the page parses it) or an error message.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core.h"
#include "platform/json.h"

namespace fw {

using detail::AppCore;
using detail::WindowRecord;

namespace detail {
namespace {

// The WebKit side of one pending reply. Its objects belong to the UI thread.
class ReplyChannel {
 public:
  ReplyChannel() = default;
  ReplyChannel(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(platform::GPtr<WebKitScriptMessageReply>::ref(reply)),
        context_(platform::GPtr<JSCContext>::ref(context)) {}
  ReplyChannel(ReplyChannel&&) noexcept = default;
  ReplyChannel& operator=(ReplyChannel&&) = delete;
  ~ReplyChannel() {
    // Released only on the UI thread; off it the loop has ended and the process is going,
    // and the references are left to it.
    if (reply_ && !on_ui_thread()) {
      (void)reply_.release();
      (void)context_.release();
    }
  }

  // UI thread only.
  void answer(bool ok, const std::string& text) {
    if (!reply_) return;
    if (ok) {
      auto value = platform::GPtr<JSCValue>::adopt(jsc_value_new_string(context_.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply_.get(), value.get());
      return;
    }
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
      webkit_script_message_reply_return_error_message(reply_.get(), text.c_str());
    } else {
      auto valid = platform::GPtr<char>::adopt(g_utf8_make_valid(text.data(), gssize(text.size())));
      webkit_script_message_reply_return_error_message(reply_.get(), valid.get());
    }
  }

 private:
  platform::GPtr<WebKitScriptMessageReply> reply_;
  platform::GPtr<JSCContext> context_;
};

struct ReplyState {
  std::atomic<bool> sent{false};
  ReplyChannel channel;

  explicit ReplyState(ReplyChannel c) : channel(std::move(c)) {}
  ~ReplyState() {
    if (!sent.exchange(true)) deliver(std::move(channel), false, "command dropped");
  }

  // The one sender that won `sent` hands the channel to the UI thread.
  static void deliver(ReplyChannel channel, bool ok, std::string text) {
    if (on_ui_thread()) {
      channel.answer(ok, text);
      return;
    }
    struct Pending {
      ReplyChannel channel;
      bool ok;
      std::string text;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(channel), ok, std::move(text)});
    post_to_ui([pending] { pending->channel.answer(pending->ok, pending->text); });
  }
};

ReplyState* state_of(const std::shared_ptr<void>& impl) { return static_cast<ReplyState*>(impl.get()); }

bool key_matches(std::string_view given, std::string_view key) {
  if (given.size() < key.size()) return false;
  unsigned char diff = 0;  // the same time for every wrong key
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

// The bytes of a string whose code points are all below 256, as UTF-8 gives them.
std::optional<Bytes> latin1_bytes(std::string_view utf8) {
  Bytes out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(b);
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      out.push_back(std::uint8_t(((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string not_allowed(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

// A string value's UTF-8 bytes, NUL bytes included.
platform::GPtr<GBytes> string_bytes(JSCValue* value) {
  return platform::GPtr<GBytes>::adopt(jsc_value_to_string_as_bytes(value));
}

std::string_view view(const platform::GPtr<GBytes>& bytes) {
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes.get(), &size);
  return {static_cast<const char*>(data), size};
}

// The message's parts, held by GLib.
struct Message {
  platform::GPtr<GBytes> head;  // key + name (bytes form), or key + args + "\n" + name
  platform::GPtr<GBytes> bytes;
  bool is_bytes = false;
};

std::optional<Message> read_message(JSCValue* value) {
  Message m;
  if (jsc_value_is_string(value)) {
    m.head = string_bytes(value);
    return m;
  }
  if (!jsc_value_is_array(value)) return std::nullopt;
  auto head = platform::GPtr<JSCValue>::adopt(jsc_value_object_get_property_at_index(value, 0));
  auto data = platform::GPtr<JSCValue>::adopt(jsc_value_object_get_property_at_index(value, 1));
  if (!jsc_value_is_string(head.get()) || !jsc_value_is_string(data.get())) return std::nullopt;
  m.head = string_bytes(head.get());
  m.bytes = string_bytes(data.get());
  m.is_bytes = true;
  return m;
}

void dispatch(AppCore& core, CommandCall call) {
  CommandReply reply = call.reply;
  std::string name = call.name;  // the call moves into the handler
  bool served = false;
  // No exception may cross into WebKit's signal emission.
  try {
    if (name.starts_with("plugin:")) served = serve_core_plugin(core, call);
    else if (core.handler) served = core.handler(std::move(call));
  } catch (const std::exception& e) {
    reply.err(std::string("command failed: ") + e.what());
    return;
  } catch (...) {
    reply.err("command failed");
    return;
  }
  if (!served) reply.err("Command " + name + " not found");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto record = lock_weak(data);
  auto core = current_core();
  if (!record || !record->webview || !core) return TRUE;

  auto message = read_message(value);
  const std::string& key = core->invoke_key;
  std::string_view head = message ? view(message->head) : std::string_view();
  if (!message || !key_matches(head, key)) {
    std::fprintf(stderr, "command call dropped: it does not carry this run's invoke key (window `%s`)\n",
                 record->label.c_str());
    return TRUE;
  }
  std::string_view rest = head.substr(key.size());
  std::string_view args_text, name = rest;
  if (!message->is_bytes) {
    std::size_t split = rest.find('\n');
    if (split == std::string_view::npos) split = rest.size();
    args_text = rest.substr(0, split);
    name = rest.substr(std::min(split + 1, rest.size()));
  }

  ReplyChannel channel(reply, jsc_value_get_context(value));
  PageOrigin origin{record->page_local, record->page_url ? &*record->page_url : nullptr};
  if ((!origin.local && !origin.address) || !core->context.access_table) {
    channel.answer(false, not_allowed(name));
    return TRUE;
  }
  auto admission = admit_command(*core->context.access_table, name, record->label, record->label, origin);
  if (!admission) {
    channel.answer(false, admission.error());
    return TRUE;
  }

  Payload payload;
  if (message->is_bytes) {
    auto bytes = latin1_bytes(view(message->bytes));
    if (!bytes) {
      channel.answer(false, "invalid args for command `" + std::string(name) + "`: the bytes payload is malformed");
      return TRUE;
    }
    payload = std::move(*bytes);
  } else {
    auto args = platform::json::read(args_text);
    if (!args) {
      channel.answer(false, "invalid args for command `" + std::string(name) + "`: the arguments are not valid JSON");
      return TRUE;
    }
    payload = std::move(*args);
  }

  CommandCall call{std::string(name),
                   std::move(payload),
                   Internals::app(core),
                   Internals::window(*record),
                   Internals::webview(*record),
                   *admission,
                   Internals::reply(std::make_shared<ReplyState>(std::move(channel)))};
  dispatch(*core, std::move(call));
  return TRUE;
}

bool is_local(std::string_view uri) {
  return uri.size() > kAssetScheme.size() && uri.starts_with(kAssetScheme) && uri[kAssetScheme.size()] == ':';
}

}  // namespace

void connect_channel(WebKitUserContentManager* manager, const std::shared_ptr<WindowRecord>& record) {
  std::string signal = std::string("script-message-with-reply-received::") + kChannelName;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), new_weak(record), free_weak, GConnectFlags(0));
}

void track_page_address(WindowRecord& record, WebKitWebView* webview, bool committed) {
  const char* uri = webkit_web_view_get_uri(webview);
  std::string_view text = uri ? uri : "";
  if (text == record.page_uri) return;
  bool local = is_local(text);
  std::optional<platform::url::Url> parsed;
  if (!local) {
    if (auto result = platform::url::Url::parse(text)) parsed.emplace(std::move(*result));
  }
  // A commit starts a new document. A change between commits is either a same-document
  // navigation or the address of a load still in progress: take it only when it keeps the
  // origin, so that a page is never judged by the place it is about to leave for.
  if (!committed) {
    bool same_origin =
        local ? record.page_local : (parsed && record.page_url && parsed->origin() == record.page_url->origin());
    if (!same_origin) return;
  }
  record.page_uri = std::string(text);
  record.page_local = local;
  record.page_url = std::move(parsed);
}

}  // namespace detail

CommandReply Internals::reply(std::shared_ptr<void> state) {
  CommandReply reply;
  reply.impl_ = std::move(state);
  return reply;
}

void CommandReply::ok(const Json& value) const {
  auto* state = detail::state_of(impl_);
  if (!state || state->sent.exchange(true)) return;
  detail::ReplyState::deliver(std::move(state->channel), true, platform::json::write_compact(value));
}

void CommandReply::err(std::string text) const {
  auto* state = detail::state_of(impl_);
  if (!state || state->sent.exchange(true)) return;
  detail::ReplyState::deliver(std::move(state->channel), false, std::move(text));
}

void CommandReply::send(const Result<Json>& result) const {
  if (result) ok(*result);
  else err(result.error());
}

bool CommandReply::sent() const {
  auto* state = detail::state_of(impl_);
  return state && state->sent.load();
}

}  // namespace fw
