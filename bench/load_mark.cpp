// A GTK module for the whole-process figures (GTK_MODULES=PATH/libvelmo_load_mark.so).
// It appends one line per start-up step to the file named by VELMO_LOAD_MARK: the wall-clock
// time in nanoseconds, the step's name and, for the page steps, the page's address. It only
// watches signals that both programs emit (GTK's and WebKit's), so it measures the shell and
// the bare program alike, without touching either. Each step is marked once, the first time:
//   toolkit     GTK is initialised (this module is loaded)
//   view        the first web view is put into its window (its web context exists)
//   web-process the first web process is being started
//   request     the first page load has started (the request is on its way)
//   shown       the first top-level window is mapped
//   first-byte  the first page load is committed (its first data has come)
//   finished    the first page load has finished
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

void mark(const char* step, const char* uri = nullptr) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const char* path = g_getenv("VELMO_LOAD_MARK");
  if (!path) return;
  std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + " " + step;
  if (uri) line += std::string(" ") + uri;
  line += "\n";
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

gboolean on_load_changed(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer) {
  if (n_values < 2) return TRUE;
  static bool started = false, committed = false;
  auto event = g_value_get_enum(&values[1]);
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(g_value_get_object(&values[0])));
  if (event == WEBKIT_LOAD_STARTED && !started) {
    started = true;
    mark("request", uri);
  } else if (event == WEBKIT_LOAD_COMMITTED && !committed) {
    committed = true;
    mark("first-byte", uri);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    mark("finished", uri ? uri : "");
    return FALSE;  // the first load only: the hook is removed
  }
  return TRUE;
}

gboolean on_parent_set(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer) {
  if (n_values < 1 || !WEBKIT_IS_WEB_VIEW(g_value_get_object(&values[0]))) return TRUE;
  mark("view");
  return FALSE;
}

gboolean on_map(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer) {
  if (n_values < 1 || !GTK_IS_WINDOW(g_value_get_object(&values[0]))) return TRUE;
  mark("shown");
  return FALSE;
}

gboolean on_web_process(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  mark("web-process");
  return FALSE;
}

void hook(GType type, const char* signal, GSignalEmissionHook fn) {
  // The signal exists once the class is initialised; the reference is kept for the process.
  g_type_class_ref(type);
  if (guint id = g_signal_lookup(signal, type)) g_signal_add_emission_hook(id, 0, fn, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  mark("toolkit");
  hook(WEBKIT_TYPE_WEB_VIEW, "load-changed", on_load_changed);
  hook(GTK_TYPE_WIDGET, "parent-set", on_parent_set);
  hook(GTK_TYPE_WIDGET, "map", on_map);
  hook(WEBKIT_TYPE_WEB_CONTEXT, "initialize-web-extensions", on_web_process);
}
