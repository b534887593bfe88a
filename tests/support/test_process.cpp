#include "process.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace velmo::test {
namespace {

// With SIGCHLD ignored the kernel reaps children itself, so waitpid fails: the end of the
// child is unknown and must not read as a clean exit.
TEST(Processes, AnEndThatCannotBeLearntIsNoExitStatus) {
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  const ProcessResult ran = run_process({{"true"}});
  auto plain = run({"true"});
  const ProcessResult killed = run_process({{"sleep", "5"}, {}, {}, std::chrono::milliseconds(100)});
  ::sigaction(SIGCHLD, &before, nullptr);

  EXPECT_EQ(ran.status, -1);
  EXPECT_FALSE(plain.ok());
  EXPECT_TRUE(killed.timed_out);
  EXPECT_EQ(killed.status, -1);
}

}  // namespace
}  // namespace velmo::test
