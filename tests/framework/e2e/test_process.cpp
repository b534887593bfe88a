// How the application ends: the setup hook's error is fatal, exit_app from a worker ends
// the process with its status, and closing the last window ends it with 0. Each case is a
// child process of this test application (framework_e2e <Case>).
#include <gtest/gtest.h>

#include <signal.h>

#include "harness.h"
#include "process.h"

namespace e2e {
namespace {

struct Ended {
  int status;
  std::string output;  // standard output and error
};

Ended run_child(const std::string& suite) {
  auto finished = velmo::test::run({"/proc/self/exe", suite}, "", 60s, {"FRAMEWORK_E2E_STDERR_TO_STDOUT=1"});
  if (!finished) return {-1, finished.error()};
  return {finished->status, finished->out};
}

TEST(Process, SetupHookErrorIsFatal) {
  Ended ended = run_child("SetupFails");
  EXPECT_EQ(ended.status, 128 + SIGABRT) << ended.output;
  EXPECT_NE(ended.output.find("Failed to setup app: error encountered during setup hook: the hook says no\n"),
            std::string::npos)
      << ended.output;
}

TEST(Process, ExitAppEndsWithItsStatus) {
  Ended ended = run_child("ExitFromWorker");
  EXPECT_EQ(ended.status, 3) << ended.output;
}

TEST(Process, ClosingTheLastWindowEndsWithZero) {
  Ended ended = run_child("LastWindowCloses");
  EXPECT_EQ(ended.status, 0) << ended.output;
}

}  // namespace
}  // namespace e2e
