/*
 * Runs a child in its own process group with its three standard streams on pipes. The constructor
 * spawns it and writes the input; pump then moves output into out_text_ and err_text_, from which
 * next_line cuts lines while the child runs. finish waits for the end, kills at the deadline and
 * moves the texts out, so it comes last. A pid_ above zero means a child not yet reaped: a failed
 * spawn and finish set it to -1, and the destructor then has nothing to kill.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/fd.h"

extern char** environ;

namespace velmo::test {
namespace {

// Drops the inherited entries whose name is to change, then appends those that have a value, so a
// name without one ends up unset. With A=0, B=2, C=3 inherited and changes A=1, B none, the child
// gets C=3, A=1.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (!changes.count(name)) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

RunningProcess::RunningProcess(const ProcessSpec& spec) : start_(std::chrono::steady_clock::now()) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child. If it inherited in[1], it would
  // hold its own input open and never see its end. The copies made by adddup2 below do not carry
  // the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Its own process group, so that a kill at the end also reaches its children.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envp points into these strings, so they must live until posix_spawnp returns.
  auto env_text = child_environment(spec.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const char* program = spec.program.empty() ? argv[0] : spec.program.c_str();
  int rc = posix_spawnp(&pid_, program, &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the write ends are closed by now, so a read reports end of file once
  // the last process holding one lets go.
  out_ = out[0];
  err_ = err[0];
  // A failed start does not throw; finish then returns at once with status -1.
  if (rc != 0) {
    pid_ = -1;
    ::close(in[1]);
    return;
  }
  (void)platform::write_all(in[1], spec.input);
  ::close(in[1]);
}

RunningProcess::~RunningProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_fd(out_);
  close_fd(err_);
}

// Reads what the pipes have until both close or the bound passes; false on the bound.
bool RunningProcess::pump(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (out_ >= 0 || err_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // poll ignores a negative descriptor and leaves its revents at 0, so a stream already closed
    // is skipped below. After EINTR both are still 0 as well.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers are gone can report POLLHUP without POLLIN; the read then returns 0
      // and the stream is closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close_fd(i == 0 ? out_ : err_);
      } else {
        (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(got));
      }
    }
    // So true does not mean that the streams have ended: callers check out_, err_ and their own
    // deadline again.
    if (n == 0) return true;  // a quiet moment: let the caller look at what came
  }
  return true;
}

std::optional<std::string> RunningProcess::next_line(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // With "8443\nrea" read so far, this returns "8443" and sets consumed_ to 5; "rea" waits for
    // its newline.
    if (auto nl = out_text_.find('\n', consumed_); nl != std::string::npos) {
      std::string line = out_text_.substr(consumed_, nl - consumed_);
      consumed_ = nl + 1;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A last line without a newline is not returned here, but it stays in out_text_ and comes out
    // with finish.
    if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
}

ProcessResult RunningProcess::finish(std::chrono::milliseconds bound) {
  ProcessResult r;
  if (pid_ <= 0) return r;
  // Counted from the start of the child, so time already spent in next_line uses up part of the
  // bound.
  const auto deadline = start_ + bound;
  // Output is drained before the wait, because a child blocked on a full pipe would never exit.
  while (out_ >= 0 || err_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pump(left);
  }
  int status = 0;
  pid_t done = 0;
  while (true) {
    // Asked at least once even when the deadline has passed, so a child that has already ended is
    // not marked as timed out.
    done = ::waitpid(pid_, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done != 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    // This flag, not the status, tells of a time-out: any child ended by SIGKILL gives 128 + 9 =
    // 137.
    r.timed_out = true;
    ::kill(-pid_, SIGKILL);
    do {
      done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  pid_ = -1;
  close_fd(out_);
  close_fd(err_);
  // A failed wait tells nothing of how the child ended.
  if (done < 0) r.status = -1;
  else r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = std::move(out_text_);
  r.err = std::move(err_text_);
  return r;
}

ProcessResult run_process(const ProcessSpec& spec) { return RunningProcess(spec).finish(spec.timeout); }

platform::Result<Finished> run(const std::vector<std::string>& argv, const std::string& input,
                               std::chrono::milliseconds bound, const std::vector<std::string>& env) {
  if (argv.empty()) return platform::fail("no program");
  ProcessSpec::Env changes;
  for (const std::string& entry : env) {
    const std::size_t eq = entry.find('=');
    // Splits at the first "=", so "A=b=c" sets A to "b=c". An entry without "=" sets an empty
    // value; no entry can unset a name.
    changes[entry.substr(0, eq)] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
  }
  ProcessResult r = run_process({argv, std::move(changes), input, bound});
  // Tested before timed_out, since a failed wait after the kill leaves both set.
  if (r.status < 0) return platform::fail("cannot start " + argv[0] + " or learn how it ended");
  if (r.timed_out) return platform::fail(argv[0] + " did not end in time");
  // A non-zero exit status still counts as success here, so callers must check it; standard error
  // is dropped.
  return Finished{r.status, std::move(r.out)};
}

}  // namespace velmo::test
