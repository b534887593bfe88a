// The main window's page-view policy: WebRTC and media streams on, and a permission
// handler that allows geolocation and user media only on the start address's host.
// Windows that pages open get neither.
#pragma once

#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace velmo {

// Turns on WebRTC and media streams in the web view's settings. UI thread only.
void enable_media_settings(WebKitWebView* web_view);

// Connects permission_request_policy to "permission-request". The connection owns a heap
// copy of policy_host (absent: every request is denied) and frees it through
// permission_policy_free_host when GLib drops the connection. UI thread only.
void connect_permission_policy(std::optional<std::string> policy_host, WebKitWebView* web_view);

// The "permission-request" handler: allows geolocation and user-media requests while the
// page view's committed document has the policy host; denies everything else. Always TRUE.
gboolean permission_request_policy(WebKitWebView* web_view, WebKitPermissionRequest* request, gpointer user_data);

// The connection's destroy notifier: frees the policy-host holder.
void permission_policy_free_host(gpointer user_data, GClosure* closure);

}  // namespace velmo
