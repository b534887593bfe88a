// Files dropped onto a page view whose window takes drops itself: the layer reads the
// dropped paths and reports them to the page as the event "shell://drag-drop"
// ({"paths": [...], "position": {"x", "y"}} in physical pixels) and to the window's
// listeners; the page sees no DOM drag events for such a drag.
#include "core.h"

namespace fw::detail {
namespace {

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag from another program that carries addresses (files do).
bool offers_uris(GdkDragContext* context) {
  // Drags that start in this program's own pages stay the pages' business.
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!offers_uris(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto record = lock_weak(data);
  if (!record || !offers_uris(context)) return FALSE;
  record->drop_in_progress = true;
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto record = lock_weak(data);
  if (!record || !record->drop_in_progress) return;
  record->drop_in_progress = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  Json paths = Json::array();
  if (auto uris = platform::GPtr<char*>::adopt(gtk_selection_data_get_uris(selection))) {
    for (gchar** u = uris.get(); *u; ++u) {
      auto path = platform::GPtr<char>::adopt(g_filename_from_uri(*u, nullptr, nullptr));
      if (path) paths.push_back(path.get());
    }
  }
  gtk_drag_finish(context, TRUE, FALSE, time);
  int scale = gtk_widget_get_scale_factor(widget);
  auto core = current_core();
  Json payload = {{"paths", paths}, {"position", {{"x", x * scale}, {"y", y * scale}}}};
  if (core)
    deliver_event(*core, std::string(kLayerEventPrefix) + "drag-drop", platform::json::write_compact(payload),
                  record->label);
  emit_window_event(*record, {WindowEventKind::DragDrop});
}

}  // namespace

void connect_file_drops(const std::shared_ptr<WindowRecord>& record) {
  GtkWidget* webview = GTK_WIDGET(record->webview);
  g_signal_connect(webview, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect_data(webview, "drag-drop", G_CALLBACK(on_drag_drop), new_weak(record), free_weak, GConnectFlags(0));
  g_signal_connect_data(webview, "drag-data-received", G_CALLBACK(on_drag_data), new_weak(record), free_weak,
                        GConnectFlags(0));
}

}  // namespace fw::detail
