// Two thread pools: a fixed set of workers for command tasks, and a pool that grows on
// demand for blocking work (each job may hold its thread for seconds: locks, the secret
// store, network requests), whose idle threads end after a while. Both live until the
// process ends; their threads are detached.
#include "framework/tasks.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "framework/ui.h"

namespace fw {
namespace {

using Job = std::function<void()>;

// Runs job and reports whether it ended normally; an escaping exception is its death.
bool run_guarded(Job& job) {
  try {
    job();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed\n");
  }
  return false;
}

class WorkerPool {
 public:
  // Fixed size: command tasks mostly wait on the UI thread or on the blocking pool.
  static WorkerPool& get() {
    static WorkerPool* pool = new WorkerPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
  }

  void submit(Job job) {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  explicit WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      try {
        std::thread([this] { work(); }).detach();
        ++started_;
      } catch (const std::system_error&) {
        break;
      }
    }
    if (started_ == 0) {
      std::fprintf(stderr, "task runtime: no worker thread could be started\n");
      std::abort();
    }
  }

  [[noreturn]] void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      run_guarded(job);
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  unsigned started_ = 0;
};

class BlockingPool {
 public:
  static BlockingPool& get() {
    static BlockingPool* pool = new BlockingPool;
    return *pool;
  }

  // False when no thread is free and none can be started.
  bool submit(Job job) {
    std::unique_lock lock(m_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
      return true;
    }
    if (threads_ < max_threads) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
        return true;
      } catch (const std::system_error&) {
      }
    }
    if (threads_ > 0) return true;  // queued for a busy thread
    jobs_.pop_back();
    return false;
  }

 private:
  static constexpr std::size_t max_threads = 256;
  static constexpr auto idle_time = std::chrono::seconds(10);

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, idle_time, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_guarded(job);
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace

void spawn_command_task(std::function<void()> fn) { WorkerPool::get().submit(std::move(fn)); }

namespace detail {

bool run_blocking_erased(std::function<void()> job) {
  // The UI thread never waits on a worker: refuse rather than freeze the windows.
  if (on_ui_thread()) return false;
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    bool ok = false;
  };
  auto done = std::make_shared<Done>();
  bool queued = BlockingPool::get().submit([job = std::move(job), done]() mutable {
    bool ok = run_guarded(job);
    std::lock_guard lock(done->m);
    done->finished = true;
    done->ok = ok;
    done->cv.notify_all();
  });
  if (!queued) return false;
  std::unique_lock lock(done->m);
  done->cv.wait(lock, [&] { return done->finished; });
  return done->ok;
}

}  // namespace detail
}  // namespace fw
