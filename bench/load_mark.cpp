// A GTK module for the whole-process figures (GTK_MODULES=PATH/libvelmo_load_mark.so).
// It appends one line to the file named by VELMO_LOAD_MARK when the first page load of the
// process finishes: the wall-clock time in nanoseconds and the page's address. It watches
// WebKit's "load-changed" signal on every web view, so it measures the shell and the bare
// program alike, without touching either.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

gboolean on_load_changed(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer) {
  if (n_values < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const char* path = g_getenv("VELMO_LOAD_MARK");
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(g_value_get_object(&values[0])));
  if (path) {
    std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + " " +
                       (uri ? uri : "") + "\n";
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t written = write(fd, line.data(), line.size());
      (void)written;
      close(fd);
    }
  }
  return FALSE;  // one mark per process: the hook is removed
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  // The signal exists once the class is initialised; the reference is kept for the process.
  g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  guint signal = g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
  if (signal) g_signal_add_emission_hook(signal, 0, on_load_changed, nullptr, nullptr);
}
