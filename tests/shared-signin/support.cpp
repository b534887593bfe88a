#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace signin_test {
namespace {

std::mt19937_64& rng() {
  static std::mt19937_64 r(std::random_device{}());
  return r;
}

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

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void set_mtime_from_now(const std::filesystem::path& path, std::chrono::nanoseconds offset) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + offset;
  auto secs = std::chrono::floor<std::chrono::seconds>(total);
  timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = secs.count();
  times[1].tv_nsec = (total - secs).count();
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed on " + path.string());
  }
}

RunningProcess::RunningProcess(const ProcessSpec& spec) : start_(std::chrono::steady_clock::now()) {
  int in[2], out[2], err[2];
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
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    ::close(in[1]);
    return;
  }
  std::string_view input = spec.input;
  while (!input.empty()) {
    ssize_t n = ::write(in[1], input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.remove_prefix(static_cast<std::size_t>(n));
  }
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
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close_fd(i == 0 ? out_ : err_);
      } else {
        (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(got));
      }
    }
    if (n == 0) return true;  // a quiet moment: let the caller look at what came
  }
  return true;
}

std::optional<std::string> RunningProcess::next_line(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto nl = out_text_.find('\n', consumed_); nl != std::string::npos) {
      std::string line = out_text_.substr(consumed_, nl - consumed_);
      consumed_ = nl + 1;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
}

ProcessResult RunningProcess::finish(std::chrono::milliseconds bound) {
  ProcessResult r;
  if (pid_ <= 0) return r;
  const auto deadline = start_ + bound;
  while (out_ >= 0 || err_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pump(left);
  }
  int status = 0;
  pid_t done = 0;
  while (true) {
    done = ::waitpid(pid_, &status, WNOHANG);
    if (done != 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    r.timed_out = true;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  pid_ = -1;
  close_fd(out_);
  close_fd(err_);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = std::move(out_text_);
  r.err = std::move(err_text_);
  return r;
}

ProcessResult run_process(const ProcessSpec& spec) { return RunningProcess(spec).finish(spec.timeout); }

namespace {

TestCa make_ca(const std::string& dir) {
  auto r = run_process({{"python3", VELMO_TEST_SUPPORT_DIR "/standin.py", "make-ca", dir, "localhost", "127.0.0.1",
                         "panel.velmo.io"}});
  if (r.status != 0) throw std::runtime_error("make-ca failed: " + r.err);
  auto paths = platform::json::read(r.out);
  if (!paths || !paths->is_object() || !paths->contains("ca_cert")) throw std::runtime_error("make-ca: " + r.out);
  return {dir, (*paths)["ca_cert"].get<std::string>()};
}

// Every client of a test binary trusts the test CA: the HTTP client looks its trust up
// once per process, from SSL_CERT_FILE first.
class TrustTestCa : public testing::Environment {
 public:
  void SetUp() override { ::setenv("SSL_CERT_FILE", test_ca().ca_cert.c_str(), 1); }
};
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
  set_routes(platform::json::Json::array());
  process_.emplace(ProcessSpec{{"python3", VELMO_TEST_SUPPORT_DIR "/standin.py", "serve", "--tls-dir",
                                ca.dir.string(), "--names", "localhost,127.0.0.1,panel.velmo.io", "--host", host_,
                                "--port", std::to_string(port), "--routes", (dir_.path() / "routes.json").string(),
                                "--log", (dir_.path() / "requests.jsonl").string(), "--max-seconds", "300"}});
  // The first line on standard output is the bound port.
  if (auto line = process_->next_line(std::chrono::seconds(15))) port_ = std::atoi(line->c_str());
}

StandIn::~StandIn() = default;

std::string StandIn::origin() const { return "https://" + host_ + ":" + std::to_string(port_); }

void StandIn::set_routes(const platform::json::Json& routes) {
  // Atomically: the server re-reads the file on every request.
  auto tmp = dir_.path() / "routes.json.tmp";
  write_file(tmp, platform::json::write_compact(routes));
  std::filesystem::rename(tmp, dir_.path() / "routes.json");
}

std::vector<platform::json::Json> StandIn::requests() const {
  std::vector<platform::json::Json> out;
  std::istringstream lines(read_file(dir_.path() / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (auto v = platform::json::read(line)) out.push_back(std::move(*v));
  }
  return out;
}

std::string random_loopback_address() {
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(rng())) + "." + std::to_string(octet(rng())) + "." +
         std::to_string(octet(rng()));
}

}  // namespace signin_test
