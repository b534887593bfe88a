// The task runtime: asynchronous command bodies run as tasks on worker threads; blocking
// work that a task awaits runs on a separate pool. The UI thread never waits on either.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/result.h"

namespace fw {

// Starts fn as a task on a worker thread; the caller does not wait.
void spawn_command_task(std::function<void()> fn);

namespace detail {
// Runs job on the blocking pool and waits for it; false when it could not run or died.
bool run_blocking_erased(std::function<void()> job);
}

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
