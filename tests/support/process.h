// Test helpers for child processes: start one with an argument vector (never a shell), feed
// its standard input, capture both output streams, and always end it within a bound (the
// child and everything it started, by its process group). Also a temporary folder that
// removes itself.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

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

struct ProcessResult {
  int status = -1;  // exit status, 128 + signal when killed, -1 when it could not start or its end is unknown
  bool timed_out = false;
  std::string out, err;
  std::chrono::milliseconds elapsed{0};
};

struct ProcessSpec {
  using Env = std::map<std::string, std::optional<std::string>>;
  ProcessSpec(std::vector<std::string> argv_, Env env_ = {}, std::string input_ = {},
              std::chrono::milliseconds timeout_ = std::chrono::seconds(30), std::string program_ = {})
      : argv(std::move(argv_)),
        env(std::move(env_)),
        input(std::move(input_)),
        timeout(timeout_),
        program(std::move(program_)) {}

  std::vector<std::string> argv;
  Env env;                            // changes to this process's environment; none unsets
  std::string input;                  // written to standard input
  std::chrono::milliseconds timeout;  // killed after this
  std::string program;                // the file to run, searched on PATH; empty: argv[0]
};

// Runs the child to its end (or its time-out) and gives its status and output.
ProcessResult run_process(const ProcessSpec& spec);

// A child left running in its own process group; the group is killed (SIGKILL) and the
// child reaped at scope exit.
class RunningProcess {
 public:
  explicit RunningProcess(const ProcessSpec& spec);
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  ~RunningProcess();
  // The next whole line of standard output (without its newline), waiting at most bound.
  std::optional<std::string> next_line(std::chrono::milliseconds bound);
  // Waits for the end (bounded, then kills); gives the status and all output.
  ProcessResult finish(std::chrono::milliseconds bound);

 private:
  bool pump(std::chrono::milliseconds bound);
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  std::size_t consumed_ = 0;  // of out_text_, by next_line
  std::chrono::steady_clock::time_point start_;
};

// run_process for the plain case: "NAME=value" changes to the environment; a child that
// cannot start or does not end within bound is an error.
struct Finished {
  int status;
  std::string out;
};
platform::Result<Finished> run(const std::vector<std::string>& argv, const std::string& input = "",
                               std::chrono::milliseconds bound = std::chrono::seconds(30),
                               const std::vector<std::string>& env = {});

}  // namespace velmo::test
