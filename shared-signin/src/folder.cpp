#include "shared_signin/folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "platform/fd.h"
#include "platform/os.h"
#include "platform/unicode.h"

namespace shared_signin {

std::atomic<std::int64_t> LAST_SEEN_SIGNED_OUT_AT{0};

namespace {

constexpr std::int64_t kStaleAfterNs = 20'000'000'000;
constexpr std::chrono::milliseconds kRetryPause{40};
constexpr const char* kLockName = "device.lock";
constexpr const char* kMarkerName = "signed-out-at";

using Fd = platform::UniqueFd;

Fd open_nofollow(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// The whole file; none on a read error or when it is longer than limit bytes.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

std::string pid_line() { return std::to_string(::getpid()) + "\n"; }

std::int64_t wall_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Stale: the modification time (links followed) can be read, lies in the past and is more
// than 20 s old.
bool lock_is_stale(const std::filesystem::path& lock) {
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return false;
  std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::int64_t now = wall_ns();
  return mtime < now && now - mtime > kStaleAfterNs;
}

// Removals of device.lock (stale takeovers and releases) take turns between the
// processes of this program through an flock on the folder: each judges the file and
// removes it while holding it, so nobody removes a lock that another has just created.
class RemovalTurn {
 public:
  explicit RemovalTurn(const std::filesystem::path& folder)
      : dir_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (dir_ && ::flock(dir_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  Fd dir_;  // closing it ends the turn
};

}  // namespace

std::int64_t now_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::uint32_t home_hash(std::string_view bytes) {
  std::uint32_t h = 0x84222325u;
  for (unsigned char b : bytes) h = (h ^ b) * 0x1b3u;
  return h;
}

std::filesystem::path signin_dir() {
  using platform::env::raw;
  if (auto dir = raw("VELMO_SIGNIN_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);

  std::string base;
  if (auto xdg = raw("XDG_RUNTIME_DIR"); xdg && !xdg->empty()) {
    base = std::move(*xdg);
  } else {
    base = platform::env::temp_dir().native();
  }
  auto home = platform::env::text("HOME");
  std::uint32_t hash = home_hash(home ? std::string_view(*home) : std::string_view());

  char hex[9];
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 7; i >= 0; --i, hash >>= 4) hex[i] = digits[hash & 0xf];
  hex[8] = '\0';

  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append("velmo-signin-").append(hex, 8);
  return std::filesystem::path(std::move(base));
}

DeviceLockGuard::DeviceLockGuard(DeviceLockGuard&& other) noexcept
    : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)), fd_(std::exchange(other.fd_, -1)) {}

DeviceLockGuard& DeviceLockGuard::operator=(DeviceLockGuard&& other) noexcept {
  if (this != &other) {
    release_device_lock(*this);
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DeviceLockGuard::~DeviceLockGuard() { release_device_lock(*this); }

platform::Result<DeviceLockGuard, LockFailure> acquire_device_lock(const std::filesystem::path& folder,
                                                                   std::chrono::milliseconds wait) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return platform::Err{LockFailure{LockFailKind::Failed, platform::os::error_text(ec.value())}};
  ::chmod(folder.c_str(), 0700);

  const auto lock = folder / kLockName;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    Fd fd = open_nofollow(lock, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd) {
      (void)platform::write_all(fd.get(), pid_line());
      return DeviceLockGuard(lock, fd.release());
    }
    if (errno != EEXIST) {
      return platform::Err{LockFailure{LockFailKind::Failed, platform::os::error_text(errno)}};
    }
    // A stale lock is taken over at once, judged again in the removal turn (another
    // process may have taken it over meanwhile). When it cannot be removed, fall through
    // to the timed wait instead of spinning.
    if (lock_is_stale(lock)) {
      RemovalTurn turn(folder);
      if (lock_is_stale(lock) && (::unlink(lock.c_str()) == 0 || errno == ENOENT)) continue;
    }
    if (std::chrono::steady_clock::now() - start >= wait) {
      return platform::Err{LockFailure{LockFailKind::Busy, {}}};
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

void release_device_lock(DeviceLockGuard& guard) {
  if (!guard.armed_) return;
  guard.armed_ = false;
  Fd held(std::exchange(guard.fd_, -1));
  // Remove the file only while it is still ours: after a stale takeover the path holds
  // the newer holder's lock, which must stay.
  RemovalTurn turn(guard.path_.parent_path());
  Fd current = open_nofollow(guard.path_, O_RDONLY);
  if (!current) return;
  struct stat mine {}, found {};
  if (::fstat(held.get(), &mine) != 0 || ::fstat(current.get(), &found) != 0) return;
  if (mine.st_dev != found.st_dev || mine.st_ino != found.st_ino) return;
  auto content = read_all(current.get(), 64);
  if (!content || *content != pid_line()) return;
  ::unlink(guard.path_.c_str());
}

std::int64_t read_signed_out_at(const std::filesystem::path& folder) {
  Fd fd = open_nofollow(folder / kMarkerName, O_RDONLY);
  if (!fd) return 0;
  // A marker is one short line; a file of many kilobytes is not one.
  auto content = read_all(fd.get(), 64 * 1024);
  if (!content || !platform::unicode::is_valid_utf8(*content)) return 0;
  std::string_view text = platform::unicode::trim_white_space(*content);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return 0;
  }
  std::int64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

void write_signed_out_at(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::int64_t now = now_ms();
  const std::int64_t previous = read_signed_out_at(folder);
  // previous + 1, wrapping at the top of the range.
  std::int64_t value = static_cast<std::int64_t>(static_cast<std::uint64_t>(previous) + 1);
  if (value <= now) value = now;
  Fd fd = open_nofollow(folder / kMarkerName, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return;
  (void)platform::write_all(fd.get(), std::to_string(value) + "\n");
}

}  // namespace shared_signin
