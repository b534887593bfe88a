// Test helpers for cases that play another local user: a step run as uid and gid 65534
// (through setpriv, bounded in time), and an operation that must end promptly, since the
// faults such cases look for are often hangs on a FIFO that the other user planted.
// Header only, for test programs (it reports through GoogleTest).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "process.h"

namespace velmo::test {

inline constexpr std::chrono::milliseconds kPromptBound{3000};

// argv to be run as uid and gid 65534.
inline std::vector<std::string> other_user_argv(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// Runs a step (planting a file, say) as uid and gid 65534; it must succeed.
inline void as_other_user(const std::vector<std::string>& argv) {
  const auto r = run_process({other_user_argv(argv), {}, {}, std::chrono::seconds(10)});
  ASSERT_EQ(r.status, 0) << "as uid 65534: " << argv.front() << ": " << r.err;
}

// Runs op on a thread of its own and fails the test when it has not ended within the bound;
// then opens and closes the FIFOs at both ends until it ends, so that each open or read stuck
// on one returns.
template <class Op>
auto promptly(Op op, const std::vector<std::filesystem::path>& fifos = {}) {
  auto task = std::async(std::launch::async, op);
  if (task.wait_for(kPromptBound) != std::future_status::ready) {
    ADD_FAILURE() << "did not end within " << kPromptBound.count() << " ms";
    while (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::vector<int> ends;
      for (const auto& fifo : fifos) ends.push_back(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      task.wait_for(std::chrono::milliseconds(200));
      for (int fd : ends)
        if (fd >= 0) ::close(fd);
    }
  }
  return task.get();
}

}  // namespace velmo::test
