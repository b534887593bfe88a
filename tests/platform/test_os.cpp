#include "platform/os.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "files.h"
#include "platform/fd.h"
#include "process.h"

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

// The file open at a descriptor is what runs, whatever its name leads to by then: a "#!"
// script too, whose interpreter opens it again as /proc/self/fd/3. The child holds it at 3
// and nothing else of this process's.
TEST(Processes, RunTheFileOpenAtADescriptor) {
  auto dir = velmo::test::TempDir::make();
  ASSERT_TRUE(dir.ok());
  const std::filesystem::path program = dir->path() / "program", out = dir->path() / "out";
  velmo::test::write_file(program, "");
  std::filesystem::permissions(program, std::filesystem::perms(0700));
  const platform::UniqueFd held(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  InheritableFd open_here;
  ASSERT_GT(open_here.get(), 3);
  velmo::test::write_file(program, "#!/bin/sh\necho \"$0:$*\" > '" + out.string() + "'\ntest ! -e /proc/self/fd/" +
                                       std::to_string(open_here.get()) + "\n");
  std::filesystem::remove(program);
  velmo::test::write_file(program, "#!/bin/sh\nexit 7\n");
  std::filesystem::permissions(program, std::filesystem::perms(0700));

  Command command{program.string(), {"a", "b"}};
  command.program_fd = held.get();
  auto waited = platform::os::run_and_wait(command);
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_EQ(*waited, 0) << "descriptor " << open_here.get() << " reached the child, or the name was run";
  EXPECT_EQ(velmo::test::read_file(out), "/proc/self/fd/3:a b\n");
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
