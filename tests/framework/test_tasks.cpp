// The task runtime: command tasks run off the calling thread, blocking work gives its
// value back to the task, and a job that dies becomes "worker".
#include "framework/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Collects values from tasks; waits a bounded time for n of them.
template <class T>
class Inbox {
 public:
  void put(T value) {
    std::lock_guard lock(m_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  std::vector<T> wait_for(std::size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, bound, [&] { return values_.size() >= n; });
    return values_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

TEST(TaskRuntime, CommandTasksRunOnWorkerThreads) {
  Inbox<std::thread::id> inbox;
  for (int i = 0; i < 32; ++i) fw::spawn_command_task([&] { inbox.put(std::this_thread::get_id()); });
  auto ids = inbox.wait_for(32);
  ASSERT_EQ(ids.size(), 32u);
  for (auto id : ids) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(TaskRuntime, BlockingWorkGivesItsResultToTheTask) {
  Inbox<platform::Result<int>> inbox;
  fw::spawn_command_task([&] { inbox.put(fw::run_blocking([] { return 41 + 1; })); });
  auto results = inbox.wait_for(1);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].ok()) << results[0].error();
  EXPECT_EQ(*results[0], 42);
}

TEST(TaskRuntime, BlockingJobThatDiesIsWorker) {
  Inbox<platform::Result<int>> inbox;
  fw::spawn_command_task([&] {
    inbox.put(fw::run_blocking([]() -> int { throw std::runtime_error("lost"); }));
  });
  auto results = inbox.wait_for(1);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].ok());
  EXPECT_EQ(results[0].error(), "worker");
}

// Blocking jobs that wait on each other must not starve: the pool grows past the number of
// jobs in flight, and the command workers stay free meanwhile.
TEST(TaskRuntime, BlockingPoolGrowsForJobsThatWaitOnEachOther) {
  constexpr int jobs = 24;
  std::atomic<int> arrived{0};
  Inbox<platform::Result<int>> inbox;
  for (int i = 0; i < jobs; ++i) {
    std::thread([&] {
      inbox.put(fw::run_blocking([&] {
        ++arrived;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (arrived.load() < jobs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return arrived.load();
      }));
    }).detach();
  }
  Inbox<bool> side;
  fw::spawn_command_task([&] { side.put(true); });
  EXPECT_EQ(side.wait_for(1).size(), 1u);
  auto results = inbox.wait_for(jobs, 20s);
  ASSERT_EQ(results.size(), std::size_t(jobs));
  for (auto& r : results) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, jobs);
  }
}

TEST(TaskRuntime, UiThreadNeverWaitsOnTheBlockingPool) {
  // The test's main thread is the process's main thread, which the layer treats as the UI thread.
  auto result = fw::run_blocking([] { return 1; });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "worker");
}

}  // namespace
