#include "platform/os.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform::os {

std::string error_text(int errnum) {
  char buf[256];
  // The XSI strerror_r fills buf; the GNU one (what glibc gives C++) may return a static text.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

Result<pid_t> start(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.out == Stdio::Null) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (command.err == Stdio::Null) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(error_text(rc));
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<int> run_and_wait(const Command& command) {
  auto pid = start(command);
  if (!pid) return fail(std::move(pid).error());
  return wait_status(*pid);
}

Status spawn_detached(const Command& command) {
  auto pid = start(command);
  if (!pid) return fail(std::move(pid).error());
  // Reap it when it ends so that no zombie stays behind; nobody waits for the result.
  std::thread([p = *pid] { wait_status(p); }).detach();
  return {};
}

Result<std::string> current_exe() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(error_text(errno));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace platform::os
