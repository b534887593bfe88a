#include "platform/os.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/fd.h"

extern char** environ;

namespace platform::os {

std::string error_text(int errnum) {
  char buf[256];
  // The XSI strerror_r fills buf; the GNU one (what glibc gives C++) may return a static text.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

constexpr int kProgramFd = 3;
constexpr const char* kProgramPath = "/proc/self/fd/3";

Result<pid_t> start(const Command& command) {
  // A copy above 3, close-on-exec here: the child's dup2 then always copies it to 3, which
  // clears close-on-exec there (a dup2 onto itself would not).
  UniqueFd program;
  if (command.program_fd >= 0) {
    program = UniqueFd(::fcntl(command.program_fd, F_DUPFD_CLOEXEC, kProgramFd + 1));
    if (!program) return fail(error_text(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.out == Stdio::Null) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (command.err == Stdio::Null) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (program) posix_spawn_file_actions_adddup2(&actions, program.get(), kProgramFd);
  // Nothing else of the shell's beyond the standard streams reaches the program, whether or
  // not the library that opened a descriptor marked it close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, program ? kProgramFd + 1 : kProgramFd);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = program ? posix_spawn(&pid, kProgramPath, &actions, nullptr, argv.data(), environ)
                   : posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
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
  VELMO_ASSIGN_OR_RETURN(const pid_t pid, start(command));
  return wait_status(pid);
}

Status spawn_detached(const Command& command) {
  // The reaper starts first and waits for the child's pid, so that nothing is started
  // that no thread would reap (no zombie stays behind; nobody waits for the result).
  struct Handover {
    std::mutex lock;
    std::condition_variable decided;
    std::optional<pid_t> pid;
    bool done = false;
  };
  auto handover = std::make_shared<Handover>();
  auto owned = std::make_unique<std::shared_ptr<Handover>>(handover);
  pthread_t reaper;
  const int rc = pthread_create(
      &reaper, nullptr,
      [](void* arg) -> void* {
        const std::unique_ptr<std::shared_ptr<Handover>> owner(static_cast<std::shared_ptr<Handover>*>(arg));
        Handover& h = **owner;
        std::optional<pid_t> pid;
        {
          std::unique_lock guard(h.lock);
          h.decided.wait(guard, [&] { return h.done; });
          pid = h.pid;
        }
        if (pid) wait_status(*pid);
        return nullptr;
      },
      owned.get());
  if (rc != 0) return fail(error_text(rc));
  owned.release();  // the reaper owns its reference now
  pthread_detach(reaper);
  auto pid = start(command);
  {
    std::lock_guard guard(handover->lock);
    if (pid) handover->pid = *pid;
    handover->done = true;
  }
  handover->decided.notify_one();
  VELMO_TRY(std::move(pid));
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
