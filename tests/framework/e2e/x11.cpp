// The X11 side of the harness, kept apart: Xlib's macros clash with names of the layer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace e2e {

bool wait_for_window_manager(std::chrono::milliseconds bound) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  // A window manager that has started names its check window on the root window.
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  auto deadline = std::chrono::steady_clock::now() + bound;
  bool managed = false;
  while (!managed && std::chrono::steady_clock::now() < deadline) {
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                       &after, &data);
    if (data) XFree(data);
    managed = items == 1;
    if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XCloseDisplay(display);
  return managed;
}

}  // namespace e2e
