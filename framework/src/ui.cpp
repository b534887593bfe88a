// The UI thread's work queue: one FIFO drained by an idle source on the default main
// context, so that posted work runs in posting order, interleaved with GTK's own events.
#include "framework/ui.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include <glib.h>

#include "core.h"

namespace fw {
namespace {

struct Queue {
  std::mutex m;
  std::deque<std::function<void()>> items;
  bool scheduled = false;  // a drain source is attached and has not taken the items yet
  bool closed = false;
};

// Never destroyed: threads may post while the process ends.
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

gboolean drain(gpointer) {
  Queue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.m);
    batch.swap(q.items);
    q.scheduled = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool on_ui_thread() {
  // The UI thread is the process's main thread, whose thread id is the process id.
  static thread_local const bool is_main = syscall(SYS_gettid) == getpid();
  return is_main;
}

bool post_to_ui(std::function<void()> fn) {
  Queue& q = queue();
  {
    std::lock_guard lock(q.m);
    if (q.closed) return false;
    q.items.push_back(std::move(fn));
    if (q.scheduled) return true;
    q.scheduled = true;
  }
  // Attaching a source to the default context wakes the loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  return true;
}

namespace detail {

void close_ui_queue() {
  Queue& q = queue();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(q.m);
    q.closed = true;
    dropped.swap(q.items);
  }
  // Destroyed here, unrun: whoever waits on one of them is told that the loop has ended.
  dropped.clear();
}

}  // namespace detail
}  // namespace fw
