// The UI thread: the thread that runs the GTK main loop (the process's main thread).
// Work asked for on other threads is posted here and runs in posting order.
#pragma once

#include <functional>

namespace fw {

// True on the thread that runs (or will run) the UI event loop.
bool on_ui_thread();

// Queues fn to run on the UI thread and wakes the loop. False when the loop no longer
// takes work (the application is ending); fn is then dropped without running.
bool post_to_ui(std::function<void()> fn);

}  // namespace fw
