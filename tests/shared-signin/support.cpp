#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <stdexcept>

#include "platform/env.h"

namespace signin_test {
namespace {

std::mt19937_64& rng() {
  static std::mt19937_64 r(std::random_device{}());
  return r;
}

}  // namespace

void set_mtime_from_now(const std::filesystem::path& path, std::chrono::nanoseconds offset) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + offset;
  // Rounding down keeps the nanosecond part within 0 to 999999999, as utimensat requires, even
  // before the epoch: -0.3 s becomes -1 s plus 700000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(total);
  timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = secs.count();
  times[1].tv_nsec = (total - secs).count();
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed on " + path.string());
  }
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

namespace {

TestCa make_ca(const std::string& dir) {
  auto r = run_process(
      {{"python3", VELMO_TEST_SUPPORT_DIR "/standin.py", "make-ca", dir, "localhost", "127.0.0.1", "panel.velmo.io"}});
  if (r.status != 0) throw std::runtime_error("make-ca failed: " + r.err);
  auto paths = platform::json::read(r.out);
  if (!paths || !paths->is_object() || !paths->contains("ca_cert")) throw std::runtime_error("make-ca: " + r.out);
  return {dir, (*paths)["ca_cert"].get<std::string>()};
}

// Every client of a test binary trusts the test CA: the HTTP client looks its trust up
// once per process, from SSL_CERT_FILE first.
class TrustTestCa : public testing::Environment {
 public:
  void SetUp() override { (void)platform::env::set("SSL_CERT_FILE", test_ca().ca_cert.c_str()); }
};
// Registered during static initialization, so linking this file is enough; GoogleTest owns and
// deletes the object.
[[maybe_unused]] testing::Environment* const kTrust = testing::AddGlobalTestEnvironment(new TrustTestCa);

}  // namespace

const TestCa& test_ca() {
  static const TestCa ca = make_ca(VELMO_TEST_CA_DIR);
  return ca;
}

const TestCa& foreign_ca() {
  static const TestCa ca = make_ca(VELMO_TEST_CA_DIR "-foreign");
  return ca;
}

StandIn::StandIn(const TestCa& ca, std::string host, int port) : host_(std::move(host)) {
  velmo::test::StandinOptions options;
  options.names = {"localhost", "127.0.0.1", "panel.velmo.io"};
  options.host = host_;
  options.port = port;
  options.tls_dir = ca.dir;
  // A failed start leaves server_ empty instead of throwing: port() is then 0, requests() is empty
  // and set_routes() does nothing, so check started() first.
  if (auto server = velmo::test::StandinServer::start(options)) server_.emplace(std::move(server).value());
}

std::string StandIn::origin() const { return "https://" + host_ + ":" + std::to_string(port()); }

void StandIn::set_routes(const platform::json::Json& routes) {
  if (server_) server_->set_routes(platform::json::write_compact(routes));
}

std::vector<platform::json::Json> StandIn::requests() const {
  return server_ ? server_->requests() : std::vector<platform::json::Json>{};
}

std::string random_loopback_address() {
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(rng())) + "." + std::to_string(octet(rng())) + "." +
         std::to_string(octet(rng()));
}

}  // namespace signin_test
