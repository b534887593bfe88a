#include "main/page_policy.h"

#include <string_view>

#include "framework/app.h"
#include "platform/glib_ptr.h"
#include "platform/url.h"

namespace velmo {
namespace {

// The signal connection's user data; the connection is its only owner.
struct PolicyHostHolder {
  std::optional<std::string> host;
};

// The host of the document that asks: the committed one, not the address of a load the
// shell started meanwhile, which a foreign page could otherwise borrow. None before the
// first commit and for pages without a (or with an empty) host, such as about:blank.
std::optional<std::string> page_host(WebKitWebView* web_view) {
  auto page = fw::committed_page_url(web_view);
  if (!page || !page->has_host() || page->hostname().empty()) return std::nullopt;
  return std::string(page->hostname());
}

bool is_allowed_kind(WebKitPermissionRequest* request) {
  GType type = G_OBJECT_TYPE(request);
  return g_type_is_a(type, webkit_geolocation_permission_request_get_type()) ||
         g_type_is_a(type, webkit_user_media_permission_request_get_type());
}

}  // namespace

void enable_media_settings(WebKitWebView* web_view) {
  auto view = platform::GPtr<WebKitWebView>::ref(web_view);
  if (!view) return;
  auto settings = platform::GPtr<WebKitSettings>::ref(webkit_web_view_get_settings(view.get()));
  if (!settings) return;
  webkit_settings_set_enable_webrtc(settings.get(), TRUE);
  webkit_settings_set_enable_media_stream(settings.get(), TRUE);
}

void connect_permission_policy(std::optional<std::string> policy_host, WebKitWebView* web_view) {
  auto view = platform::GPtr<WebKitWebView>::ref(web_view);
  if (!view) return;
  auto* holder = new PolicyHostHolder{std::move(policy_host)};
  // Flags 0: runs before WebKit's default handling, which never sees a decided request.
  g_signal_connect_data(view.get(), "permission-request", G_CALLBACK(permission_request_policy), holder,
                        permission_policy_free_host, GConnectFlags(0));
}

gboolean permission_request_policy(WebKitWebView* web_view, WebKitPermissionRequest* request, gpointer user_data) {
  auto req = platform::GPtr<WebKitPermissionRequest>::ref(request);
  const auto* holder = static_cast<const PolicyHostHolder*>(user_data);
  bool allow = false;
  if (holder && holder->host) {
    auto host = page_host(web_view);
    allow = host && *host == *holder->host && is_allowed_kind(req.get());
  }
  if (allow) webkit_permission_request_allow(req.get());
  else webkit_permission_request_deny(req.get());
  return TRUE;
}

void permission_policy_free_host(gpointer user_data, GClosure*) { delete static_cast<PolicyHostHolder*>(user_data); }

}  // namespace velmo
