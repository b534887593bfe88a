// Two thread pools: workers for command tasks, and a pool that grows on demand for
// blocking work (each job may hold its thread for seconds: locks, the secret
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

// Workers for command tasks. A base of max(4, cores) threads is always there; a worker
// that waits on the blocking pool gives its place back (begin_wait), and a spare is started
// while jobs queue and fewer than the base are free to take them. Spares end once they have
// been idle for a while and the base is free again.
class WorkerPool {
 public:
  static WorkerPool& get() {
    static WorkerPool* pool = new WorkerPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
  }

  // True on the threads of this pool.
  static bool on_worker() { return on_worker_; }

  void submit(Job job) {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) cv_.notify_one();
    else grow();
  }

  // Called by a worker before and after it waits on the blocking pool.
  void begin_wait() {
    std::lock_guard lock(m_);
    ++waiting_;
    if (idle_ < jobs_.size()) grow();
  }
  void end_wait() {
    std::lock_guard lock(m_);
    --waiting_;
  }

 private:
  static constexpr auto kIdleTime = std::chrono::seconds(10);

  explicit WorkerPool(unsigned threads) : base_(std::min<std::size_t>(threads, kMaxTaskThreads)) {
    std::lock_guard lock(m_);
    while (threads_ < base_ && start()) {
    }
    if (threads_ == 0) {
      std::fprintf(stderr, "task runtime: no worker thread could be started\n");
      std::abort();
    }
  }

  // Starts a thread; false when none can be started. Holds m_.
  bool start() {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Starts a spare when fewer than the base are free to take jobs. Holds m_; when no thread
  // can be started, the job waits for a busy one.
  void grow() {
    if (threads_ - waiting_ < base_ && threads_ < kMaxTaskThreads) start();
  }

  void work() {
    on_worker_ = true;
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleTime, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        if (threads_ - waiting_ > base_) {
          --threads_;
          return;
        }
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_guarded(job);
      job = nullptr;
      lock.lock();
    }
  }

  static thread_local bool on_worker_;

  const std::size_t base_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t waiting_ = 0;  // workers waiting on the blocking pool
};

thread_local bool WorkerPool::on_worker_ = false;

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
    if (threads_ < kMaxBlockingThreads) {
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
  static constexpr auto kIdleTime = std::chrono::seconds(10);

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleTime, [&] { return !jobs_.empty(); });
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
  // A worker's place is free for other tasks while it waits here.
  bool worker = WorkerPool::on_worker();
  if (worker) WorkerPool::get().begin_wait();
  {
    std::unique_lock lock(done->m);
    done->cv.wait(lock, [&] { return done->finished; });
  }
  if (worker) WorkerPool::get().end_wait();
  return done->ok;
}

}  // namespace detail
}  // namespace fw
