// Test support for the sign-in library, on the shared helpers of tests/support: the test CA
// of this build (for localhost, 127.0.0.1 and the panel host's own name), a stand-in
// server on a chosen loopback address and port (443 for the panel host), and small file
// helpers for fixtures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "env.h"
#include "files.h"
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

using velmo::test::read_file;
using velmo::test::ScopedEnv;
using velmo::test::write_file;

// Sets a file's modification time to now + offset (without following links).
void set_mtime_from_now(const std::filesystem::path& path, std::chrono::nanoseconds offset);

// The permission bits of whatever stands at path (a link's own); 0 when nothing does.
mode_t mode_of(const std::filesystem::path& path);

using velmo::test::ProcessResult;
using velmo::test::ProcessSpec;
using velmo::test::run_process;
using velmo::test::RunningProcess;

// The test CA and server certificate (for localhost, 127.0.0.1 and the panel host), made
// once per test binary in a folder that lives until it ends.
struct TestCa {
  std::filesystem::path dir, ca_cert;
};
const TestCa& test_ca();
// A second, unrelated CA and certificate: a server no client of ours trusts.
const TestCa& foreign_ca();

// The shared stand-in server with this build's test CA, on a loopback address, answering
// from a route table and recording every request.
class StandIn {
 public:
  // host: a 127.0.0.0/8 address; port 0 picks a free one.
  explicit StandIn(const TestCa& ca = test_ca(), std::string host = "127.0.0.1", int port = 0);

  bool started() const { return server_.has_value(); }
  int port() const { return server_ ? server_->port() : 0; }
  std::string origin() const;  // "https://127.0.0.1:PORT"
  void set_routes(const platform::json::Json& routes);
  // The recorded requests so far (one JSON object each).
  std::vector<platform::json::Json> requests() const;

 private:
  std::string host_;
  std::optional<velmo::test::StandinServer> server_;
};

// The value of a header of a recorded request (names compared without case), or none.
inline std::optional<std::string> header(const platform::json::Json& request, const std::string& name) {
  return velmo::test::StandinServer::header(request, name);
}

// A free 127.x.y.z address for a server on a fixed port (random, so parallel tests differ).
std::string random_loopback_address();

}  // namespace signin_test
