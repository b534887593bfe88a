// The task runtime: asynchronous command bodies run as tasks on worker threads; blocking
// work that a task awaits runs on a separate pool. The UI thread never waits on either.
// A task that waits on the blocking pool gives its worker's place back for that time, so
// that tasks waiting on slow work cannot hold up the others.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/result.h"

namespace fw {

// Bounds of the two pools' threads; past them, work waits in a queue for a free thread.
inline constexpr std::size_t kMaxTaskThreads = 256;
inline constexpr std::size_t kMaxBlockingThreads = 256;

// Starts fn as a task on a worker thread; the caller does not wait.
void spawn_command_task(std::function<void()> fn);

namespace detail {
// Runs job on the blocking pool and waits for it; false when it could not run or died.
bool run_blocking_erased(std::function<void()> job);
}  // namespace detail

// Runs fn on the blocking pool and waits for its result (call it from a task). A job that
// cannot be run or dies gives the error "worker".
template <class F, class T = std::invoke_result_t<F>>
platform::Result<T> run_blocking(F fn) {
  std::optional<T> out;
  bool done = detail::run_blocking_erased([&] { out.emplace(fn()); });
  if (!done || !out) return platform::fail("worker");
  return std::move(*out);
}

}  // namespace fw
