// The floor for the whole-process figures: one GTK window with one WebKitGTK web view on
// the page named on the command line, and nothing else. A script-message handler "bench"
// answers every message with the text "null", the smallest reply a command can give, so
// that pages can time the bare WebKit round trip.
//
//   bare_webview URI
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/glib_ptr.h"

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  auto answer = platform::GPtr<JSCValue>::adopt(jsc_value_new_string(jsc_value_get_context(value), "null"));
  webkit_script_message_reply_return_value(reply, answer.get());
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    g_printerr("usage: bare_webview URI\n");
    return 2;
  }
  auto content = platform::GPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "bench", nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_maximize(GTK_WINDOW(window));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(), nullptr));
  content = nullptr;  // the view holds it
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
