// Test helper: runs tests/support/standin.py (the stand-in HTTPS server) as a child process
// on a loopback address (port 0 picks a free one), reads the port it prints, and stops it
// when the object goes. Each server has its own temporary folder holding its test CA,
// route table, request log and reports, removed at the end.
//
//   velmo::test::StandinOptions options;  // names "localhost" and "127.0.0.1", own CA
//   auto server = velmo::test::StandinServer::start(options);
//   ASSERT_TRUE(server.ok()) << server.error();
//   server->set_routes(R"([{"method":"POST","path":"/x","status":200,"json":{"ok":true}}])");
//   ... server->url("/x"), server->ca_cert(), server->requests() ...
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "process.h"

namespace velmo::test {

// Where standin.py lives: the build's definition, else next to this header.
inline std::filesystem::path standin_script() {
#ifdef VELMO_TEST_SUPPORT_DIR
  return std::filesystem::path(VELMO_TEST_SUPPORT_DIR) / "standin.py";
#else
  return std::filesystem::path(__FILE__).parent_path() / "standin.py";
#endif
}

struct StandinOptions {
  std::vector<std::string> names{"localhost", "127.0.0.1"};  // certificate subjectAltNames
  std::string host = "127.0.0.1";                            // a loopback address
  int port = 0;                                              // 0: a free one
  std::optional<std::filesystem::path> tls_dir;              // reuse a CA folder; default: own folder
  std::optional<std::filesystem::path> static_dir;           // files served for GET without a route
  std::string routes_json = "[]";                            // the first route table
  int max_seconds = 300;                                     // the server ends itself after this
};

class StandinServer {
 public:
  static platform::Result<StandinServer> start(const StandinOptions& options) {
    auto dir = TempDir::make("velmo-standin");
    if (!dir) return platform::fail(dir.error());
    const std::filesystem::path folder = dir->path();
    const std::filesystem::path tls_dir = options.tls_dir.value_or(folder / "tls");
    std::string names;
    for (const auto& n : options.names) names += (names.empty() ? "" : ",") + n;
    std::vector<std::string> argv{"python3",
                                  standin_script().string(),
                                  "serve",
                                  "--tls-dir",
                                  tls_dir.string(),
                                  "--names",
                                  names,
                                  "--host",
                                  options.host,
                                  "--port",
                                  std::to_string(options.port),
                                  "--routes",
                                  (folder / "routes.json").string(),
                                  "--log",
                                  (folder / "requests.jsonl").string(),
                                  "--reports",
                                  (folder / "reports.jsonl").string(),
                                  "--max-seconds",
                                  std::to_string(options.max_seconds)};
    if (options.static_dir) argv.insert(argv.end(), {"--static", options.static_dir->string()});
    write_routes(folder, options.routes_json);
    auto process = std::make_unique<RunningProcess>(ProcessSpec(std::move(argv)));
    // The first line is the port; making a new CA takes a moment, hence the generous bound.
    const auto line = process->next_line(std::chrono::seconds(20));
    const int port = line ? std::atoi(line->c_str()) : 0;
    if (port <= 0) return platform::fail("the stand-in server did not report its port");
    return StandinServer(std::move(dir).value(), tls_dir, std::move(process), port, options.host);
  }

  int port() const { return port_; }
  // "https://" + host + ":" + port + path; host defaults to the address served.
  std::string url(const std::string& path, const std::string& host = "") const {
    return "https://" + (host.empty() ? host_ : host) + ":" + std::to_string(port_) + path;
  }
  std::filesystem::path ca_cert() const { return tls_dir_ / "ca.pem"; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Replaces the route table (written atomically; the server reads it on every request).
  void set_routes(const std::string& routes_json) const { write_routes(dir_.path(), routes_json); }

  // Every request the server has read so far, oldest first, as recorded by standin.py.
  std::vector<platform::json::Json> requests() const { return read_lines(dir_.path() / "requests.jsonl"); }
  // The JSON bodies posted to "/__report".
  std::vector<platform::json::Json> reports() const { return read_lines(dir_.path() / "reports.jsonl"); }

  // The value of a header of a recorded request (names compared without case), if present.
  static std::optional<std::string> header(const platform::json::Json& request, const std::string& name) {
    if (!request.contains("headers") || !request["headers"].is_array()) return std::nullopt;
    const auto same = [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    for (const auto& pair : request["headers"]) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
      const auto& key = pair[0].get_ref<const std::string&>();
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(), same)) return pair[1].get<std::string>();
    }
    return std::nullopt;
  }

  // Ends the server now (it also ends with the object).
  void stop() { process_.reset(); }

 private:
  StandinServer(TempDir dir, std::filesystem::path tls_dir, std::unique_ptr<RunningProcess> process, int port,
                std::string host)
      : dir_(std::move(dir)),
        tls_dir_(std::move(tls_dir)),
        process_(std::move(process)),
        port_(port),
        host_(std::move(host)) {}

  static void write_routes(const std::filesystem::path& folder, const std::string& routes_json) {
    const auto tmp = folder / "routes.json.tmp";
    std::ofstream(tmp) << routes_json;
    std::filesystem::rename(tmp, folder / "routes.json");
  }

  static std::vector<platform::json::Json> read_lines(const std::filesystem::path& file) {
    std::vector<platform::json::Json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      auto value = platform::json::read(line);
      if (value) out.push_back(std::move(value).value());
    }
    return out;
  }

  TempDir dir_;  // destroyed last: the process ends before its folder goes
  std::filesystem::path tls_dir_;
  std::unique_ptr<RunningProcess> process_;
  int port_;
  std::string host_;
};

}  // namespace velmo::test
