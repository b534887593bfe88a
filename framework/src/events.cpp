// Events to pages. A page registers listeners through the event plugin with the token of
// its document; they end when another document commits in the view (a page restored from
// the back-forward cache registers its own again, under a new token). Delivery calls the
// page side's dispatcher with the document's token and the matching callback ids, and a
// page ignores deliveries meant for another token.
#include <memory>
#include <string>

#include "core.h"
#include "platform/json.h"

namespace fw {
namespace detail {

bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                   c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

void end_page_listeners(WindowRecord& record) {
  record.page_document.clear();
  record.page_listeners.clear();
}

namespace {

// The one script of every delivery. Its text never changes, so that the web process keeps
// one compiled copy however many events arrive; the event travels in the arguments, as
// JSON text that the page side reads with the JSON reader it took at document start.
constexpr std::string_view kDeliveryScript = "window.__SHELL_INTERNALS__.run(d, m);";

// Runs the delivery script in the view's page with the document token d and the message m.
void run_delivery(WebKitWebView* webview, const std::string& document, const std::string& message) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "d", g_variant_new_string(document.c_str()));
  g_variant_builder_add(&builder, "{sv}", "m", g_variant_new_string(message.c_str()));
  auto arguments = platform::GPtr<GVariant>::adopt(g_variant_ref_sink(g_variant_builder_end(&builder)));
  webkit_web_view_call_async_javascript_function(webview, kDeliveryScript.data(), gssize(kDeliveryScript.size()),
                                                 arguments.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void deliver_event(AppCore& core, std::string_view event, std::string_view payload_json, std::string_view only_label) {
  std::string tail;  // the event name and payload, written once for every page
  for (auto& record : window_records(core)) {
    if (!record->webview || (!only_label.empty() && record->label != only_label)) continue;
    Json targets = Json::array();
    for (const auto& listener : record->page_listeners)
      if (listener.event == event) targets.push_back(Json::array({listener.callback, listener.id}));
    if (targets.empty()) continue;
    if (tail.empty())
      tail = "," + platform::json::write_compact(Json(std::string(event))) + "," + std::string(payload_json) + "]";
    run_delivery(record->webview, record->page_document, "[" + platform::json::write_compact(targets) + tail);
  }
}

}  // namespace detail

namespace {

Status emit_text(const std::shared_ptr<detail::AppCore>& core, std::string_view event, std::string payload_json) {
  if (!detail::plain_name(event))
    return platform::fail("invalid event name `" + std::string(event) +
                          "`: use letters, digits, \"-\", \"/\", \":\" and \"_\"");
  if (on_ui_thread()) {
    detail::deliver_event(*core, event, payload_json);
    return {};
  }
  if (!post_to_ui([core, name = std::string(event), text = std::move(payload_json)] {
        detail::deliver_event(*core, name, text);
      }))
    return platform::fail(std::string(detail::kEndingText));
  return {};
}

}  // namespace

Status RunningApp::emit_to_all_pages(std::string_view event, const Json& payload) const {
  return emit_text(Internals::core_ptr(*this), event, platform::json::write_compact(payload));
}

Status RunningApp::emit_to_all_pages_in_order(std::string_view event,
                                              const platform::json::OrderedJson& payload) const {
  return emit_text(Internals::core_ptr(*this), event, platform::json::write_compact(payload));
}

}  // namespace fw
