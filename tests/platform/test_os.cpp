#include "platform/os.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using platform::os::Command;

// A descriptor of this process without close-on-exec, as a careless library leaves one.
class InheritableFd {
 public:
  InheritableFd() : fd_(::open("/dev/null", O_RDONLY)) {}
  InheritableFd(const InheritableFd&) = delete;
  InheritableFd& operator=(const InheritableFd&) = delete;
  ~InheritableFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(Processes, InheritNoDescriptorBeyondTheStandardStreams) {
  InheritableFd open_here;
  ASSERT_GE(open_here.get(), 3);
  const std::string fd = std::to_string(open_here.get());
  // Exit status 0: the child has nothing at that number.
  auto waited = platform::os::run_and_wait(Command{"sh", {"-c", "test ! -e /proc/self/fd/" + fd}});
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_EQ(*waited, 0) << "descriptor " << fd << " reached the child";
  auto standard =
      platform::os::run_and_wait(Command{"sh", {"-c", "test -e /proc/self/fd/0 && test -e /proc/self/fd/2"}});
  ASSERT_TRUE(standard.ok()) << standard.error();
  EXPECT_EQ(*standard, 0) << "the standard streams stay";
}

long mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7)) * 1024;
  }
  return -1;
}

// In a child of the test: with the address space nearly used up, no thread stack can be
// had. The start must then fail, and no process may have been started (wait finds no child).
int spawn_without_room_for_a_reaper() {
  const long mapped = mapped_bytes();
  if (mapped <= 0) return 10;
  const rlim_t limit = static_cast<rlim_t>(mapped) + 1024 * 1024;
  const rlimit room{limit, limit};
  if (::setrlimit(RLIMIT_AS, &room) != 0) return 11;
  auto started = platform::os::spawn_detached(Command{"true", {}});
  if (started.ok()) return 12;
  if (::waitpid(-1, nullptr, 0) != -1 || errno != ECHILD) return 13;
  return 0;
}

TEST(ProcessesDeathTest, NothingStartsWithoutItsReaper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(spawn_without_room_for_a_reaper()), ::testing::ExitedWithCode(0), "");
}

TEST(Processes, DetachedStartFailureIsReported) {
  auto started = platform::os::spawn_detached(Command{"/nonexistent/velmo-program", {}});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

}  // namespace
