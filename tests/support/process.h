// Test helpers for child processes: start one with an argument vector (never a shell), feed
// its standard input, read its standard output, and always end it within a bound (SIGTERM,
// then SIGKILL). Also a temporary folder that removes itself.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/result.h"

extern char** environ;

namespace velmo::test {

// A fresh private folder under TMPDIR (or /tmp), removed with the object.
class TempDir {
 public:
  static platform::Result<TempDir> make(const char* prefix = "velmo-test") {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!::mkdtemp(pattern.data())) return platform::fail(std::string("mkdtemp: ") + std::strerror(errno));
    return TempDir(pattern);
  }
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

struct ProcessOptions {
  std::vector<std::string> env;  // "NAME=value" entries that replace or add to this environment
  bool pipe_stdin = false;       // else /dev/null
  bool pipe_stdout = false;      // else inherited
};

// A started child; ended (SIGTERM, then SIGKILL) and reaped when the object goes.
class Process {
 public:
  static platform::Result<Process> start(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
    if (argv.empty()) return platform::fail("no program");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& o : options.env) replaced = replaced || o.substr(0, o.find('=')) == name;
      if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0))
      return platform::fail(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_stdin)
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {in[0], out[1]})
      if (fd >= 0) ::close(fd);
    Process p(pid, in[1], out[0]);
    if (rc != 0) {
      p.pid_ = -1;
      return platform::fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return p;
  }

  Process(Process&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)),
        status_(o.status_) {}
  Process& operator=(Process&&) = delete;
  ~Process() {
    close_stdin();
    stop();
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  // Writes all of text to the child's standard input, then closes it.
  bool feed(const std::string& text) {
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close_stdin();
    return done == text.size();
  }

  // Reads standard output until a line feed (included), end of output or the deadline.
  std::string read_line(std::chrono::milliseconds bound) { return read_until(bound, true); }
  // Reads standard output until it ends or the deadline passes.
  std::string read_all(std::chrono::milliseconds bound) { return read_until(bound, false); }

  // The exit status (128 + signal when killed) once the child has ended within bound.
  std::optional<int> wait(std::chrono::milliseconds bound) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int raw = 0;
      const pid_t r = pid_ > 0 ? ::waitpid(pid_, &raw, WNOHANG) : -1;
      if (r == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Ends the child: SIGTERM, and SIGKILL when it is still there after five seconds.
  void stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }

 private:
  Process(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  void close_stdin() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }

  std::string read_until(std::chrono::milliseconds bound, bool one_line) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (out_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      const ssize_t n = ::read(out_, &c, 1);  // one byte at a time: nothing past the line is taken
      if (n <= 0) break;
      text += c;
      if (one_line && c == '\n') break;
    }
    return text;
  }

  pid_t pid_;
  int in_;
  int out_;
  std::optional<int> status_;
};

// Runs a program to its end within bound, feeding input; gives its exit status and output.
struct Finished {
  int status;
  std::string out;
};
inline platform::Result<Finished> run(const std::vector<std::string>& argv, const std::string& input = "",
                                      std::chrono::milliseconds bound = std::chrono::seconds(30),
                                      std::vector<std::string> env = {}) {
  ProcessOptions options{std::move(env), true, true};
  auto p = Process::start(argv, options);
  if (!p) return platform::fail(p.error());
  p->feed(input);
  std::string out = p->read_all(bound);
  auto status = p->wait(bound);
  if (!status) return platform::fail(argv[0] + " did not end in time");
  return Finished{*status, std::move(out)};
}

}  // namespace velmo::test
