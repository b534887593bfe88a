// Test support for the sign-in library, beside the shared helpers of tests/support: child
// processes with both output streams captured and a chosen program name, and a stand-in
// server on a chosen loopback address and port (443 for the panel host's own name) that
// trusts one test CA per build.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "process.h"
#include "standin_server.h"

namespace signin_test {

// A fresh folder, removed with its content at scope exit: the shared helper, made
// infallible for fixtures (a failure to make one throws and fails the test).
class TempDir : public velmo::test::TempDir {
 public:
  TempDir() : velmo::test::TempDir(velmo::test::TempDir::make("velmo-signin-test").value()) {}
};

// Sets (or, with none, unsets) a variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// Sets a file's modification time to now + offset (without following links).
void set_mtime_from_now(const std::filesystem::path& path, std::chrono::nanoseconds offset);

struct ProcessResult {
  int status = -1;  // exit status, 128 + signal when killed, -1 when it could not start
  bool timed_out = false;
  std::string out, err;
  std::chrono::milliseconds elapsed{0};
};

struct ProcessSpec {
  using Env = std::map<std::string, std::optional<std::string>>;
  ProcessSpec(std::vector<std::string> argv_, Env env_ = {}, std::string input_ = {},
              std::chrono::milliseconds timeout_ = std::chrono::seconds(30), std::string program_ = {})
      : argv(std::move(argv_)), env(std::move(env_)), input(std::move(input_)), timeout(timeout_),
        program(std::move(program_)) {}

  std::vector<std::string> argv;
  Env env;                            // changes to this process's environment; none unsets
  std::string input;                  // written to standard input
  std::chrono::milliseconds timeout;  // killed after this
  std::string program;                // the file to run, searched on PATH; empty: argv[0]
};

ProcessResult run_process(const ProcessSpec& spec);

// A child left running; killed (SIGKILL) and reaped at scope exit.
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

// The test CA and server certificate (for localhost, 127.0.0.1 and the panel host), made
// once per test binary in a folder that lives until it ends.
struct TestCa {
  std::filesystem::path dir, ca_cert;
};
const TestCa& test_ca();
// A second, unrelated CA and certificate: a server no client of ours trusts.
const TestCa& foreign_ca();

// The stand-in HTTPS server on a loopback address, answering from a route table and
// recording every request.
class StandIn {
 public:
  // host: a 127.0.0.0/8 address; port 0 picks a free one.
  explicit StandIn(const TestCa& ca = test_ca(), std::string host = "127.0.0.1", int port = 0);
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn();

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string origin() const;  // "https://127.0.0.1:PORT"
  void set_routes(const platform::json::Json& routes);
  // The recorded requests so far (one JSON object each).
  std::vector<platform::json::Json> requests() const;

 private:
  TempDir dir_;
  std::string host_;
  int port_ = 0;
  std::optional<RunningProcess> process_;
};

// The value of a header of a recorded request (names compared without case), or none.
inline std::optional<std::string> header(const platform::json::Json& request, const std::string& name) {
  return velmo::test::StandinServer::header(request, name);
}

// A free 127.x.y.z address for a server on a fixed port (random, so parallel tests differ).
std::string random_loopback_address();

}  // namespace signin_test
