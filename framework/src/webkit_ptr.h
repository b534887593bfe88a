// Rows of the GLib owner table for the counted boxed types of WebKit and libsoup that the
// layer holds; their objects (views, managers, script values) are GObjects and need none.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/glib_ptr.h"

template <>
struct platform::GTraits<WebKitUserScript> {
  static void release(WebKitUserScript* p) { webkit_user_script_unref(p); }
  static WebKitUserScript* ref(WebKitUserScript* p) { return webkit_user_script_ref(p); }
};

template <>
struct platform::GTraits<WebKitScriptMessageReply> {
  static void release(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
  static WebKitScriptMessageReply* ref(WebKitScriptMessageReply* p) { return webkit_script_message_reply_ref(p); }
};

template <>
struct platform::GTraits<SoupMessageHeaders> {
  static void release(SoupMessageHeaders* p) { soup_message_headers_unref(p); }
  static SoupMessageHeaders* ref(SoupMessageHeaders* p) { return soup_message_headers_ref(p); }
};
