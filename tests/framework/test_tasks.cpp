// The task runtime: command tasks run off the calling thread, blocking work gives its
// value back to the task, and a job that dies becomes "worker".
#include "framework/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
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
  fw::spawn_command_task([&] { inbox.put(fw::run_blocking([]() -> int { throw std::runtime_error("lost"); })); });
  auto results = inbox.wait_for(1);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].ok());
  EXPECT_EQ(results[0].error(), "worker");
}

// Blocking jobs that wait on each other must not starve: the pool grows past the number of
// jobs in flight, and the command workers stay free meanwhile.
TEST(TaskRuntime, BlockingPoolGrowsForJobsThatWaitOnEachOther) {
  constexpr int kJobs = 24;
  std::atomic<int> arrived{0};
  Inbox<platform::Result<int>> inbox;
  for (int i = 0; i < kJobs; ++i) {
    std::thread([&] {
      inbox.put(fw::run_blocking([&] {
        ++arrived;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (arrived.load() < kJobs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return arrived.load();
      }));
    }).detach();
  }
  Inbox<bool> side;
  fw::spawn_command_task([&] { side.put(true); });
  EXPECT_EQ(side.wait_for(1).size(), 1u);
  auto results = inbox.wait_for(kJobs, 20s);
  ASSERT_EQ(results.size(), std::size_t(kJobs));
  for (auto& r : results) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, kJobs);
  }
}

// A gate that blocking jobs wait at. Held by shared pointer by the jobs, and opened when
// the test's Opener goes, so that no job of a failed test keeps its threads.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Counts the caller in and waits until the gate opens.
  int pass() {
    std::unique_lock lock(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return 1;
  }
  bool wait_arrived(int n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lock(m_);
    return arrived_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

struct Opener {
  std::shared_ptr<Gate> gate;
  ~Opener() { gate->open(); }
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Starts n tasks that each wait at the gate on the blocking pool and then put their result.
void spawn_waiting(int n, const std::shared_ptr<Gate>& gate, const std::shared_ptr<Inbox<platform::Result<int>>>& out) {
  for (int i = 0; i < n; ++i)
    fw::spawn_command_task([gate, out] { out->put(fw::run_blocking([gate] { return gate->pass(); })); });
}

// Tasks that wait on the blocking pool give their worker back: more of them than there are
// workers all get to wait, and a task that never blocks still runs meanwhile.
TEST(TaskRuntime, TasksWaitingOnBlockingWorkLeaveRoomForOthers) {
  const int waiting = int(2 * std::max(4u, std::thread::hardware_concurrency()) + 4);
  auto gate = std::make_shared<Gate>();
  auto results = std::make_shared<Inbox<platform::Result<int>>>();
  auto side = std::make_shared<Inbox<bool>>();
  {
    Opener opener{gate};
    spawn_waiting(waiting, gate, results);
    EXPECT_TRUE(gate->wait_arrived(waiting)) << gate->arrived() << " of " << waiting << " tasks got to wait";
    fw::spawn_command_task([side] { side->put(true); });
    EXPECT_EQ(side->wait_for(1).size(), 1u) << "a task that does not block waited behind blocked ones";
  }
  auto all = results->wait_for(waiting, 30s);
  ASSERT_EQ(all.size(), std::size_t(waiting));
  for (auto& r : all) EXPECT_TRUE(r.ok());
}

// However many tasks wait, the pools stay within their bounds; the rest queue, and all end
// once the gate opens.
TEST(TaskRuntime, WaitingTasksDoNotGrowThreadsWithoutBound) {
  constexpr int kWaiting = 1000;
  const std::size_t before = thread_count();
  const int full = int(std::min(fw::kMaxTaskThreads, fw::kMaxBlockingThreads));
  auto gate = std::make_shared<Gate>();
  auto results = std::make_shared<Inbox<platform::Result<int>>>();
  {
    Opener opener{gate};
    spawn_waiting(kWaiting, gate, results);
    EXPECT_TRUE(gate->wait_arrived(full)) << gate->arrived() << " of " << full << " jobs got to run";
    std::this_thread::sleep_for(200ms);  // room for any further growth to show
    EXPECT_LE(thread_count(), before + fw::kMaxTaskThreads + fw::kMaxBlockingThreads);
    EXPECT_EQ(gate->arrived(), full);
  }
  auto all = results->wait_for(kWaiting, 60s);
  ASSERT_EQ(all.size(), std::size_t(kWaiting));
  for (auto& r : all) EXPECT_TRUE(r.ok());
}

TEST(TaskRuntime, UiThreadNeverWaitsOnTheBlockingPool) {
  // The test's main thread is the process's main thread, which the layer treats as the UI thread.
  auto result = fw::run_blocking([] { return 1; });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "worker");
}

}  // namespace
