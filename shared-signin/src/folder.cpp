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

// A short wait for the removal turn in a release, which may run in a destructor.
constexpr std::chrono::milliseconds kReleaseTurnWait{500};
constexpr std::chrono::milliseconds kTurnPoll{10};

bool own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// The file at name in the folder, when it is (or, with O_CREAT, becomes) a regular file of
// the effective user: never through a link, never blocking on a FIFO or device, which are
// not even opened when they are seen first. Where nothing was seen, only a new file is made.
Fd open_own_file(int dir, const char* name, int flags, mode_t mode = 0) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!own_regular_file(st)) return Fd();
  } else if (errno != ENOENT || !(flags & O_CREAT)) {
    return Fd();
  } else {
    flags |= O_EXCL;
  }
  int raw;
  do {
    raw = ::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  Fd fd(raw);
  if (!fd || ::fstat(fd.get(), &st) != 0 || !own_regular_file(st)) return Fd();
  return fd;
}

// Removes what stands at name in the folder, as judged in st (a folder only when it is
// empty); true when nothing stands there any more.
bool remove_entry(int dir, const char* name, const struct stat& st) {
  return ::unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT;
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

std::int64_t wall_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What stands at the lock's name (a link's own), when it is to be removed: nobody's lock
// (anything but a regular file of the user's own, whatever its age), or a lock of the
// user's own whose modification time lies in the past and is more than 20 s old.
std::optional<struct stat> lock_to_remove(int dir) {
  struct stat st {};
  if (::fstatat(dir, kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!own_regular_file(st)) return st;
  std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::int64_t now = wall_ns();
  if (mtime < now && now - mtime > kStaleAfterNs) return st;
  return std::nullopt;
}

// Removals of device.lock (stale takeovers and releases) take turns between the
// processes of this program through an flock on the folder: each judges the file and
// removes it while holding it, so nobody removes a lock that another has just created.
// The turn is only ever tried, never waited for, so no holder of it can stall a caller.
class RemovalTurn {
 public:
  explicit RemovalTurn(int dir) : dir_(dir) {
    int rc;
    do {
      rc = ::flock(dir_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
  }
  RemovalTurn(const RemovalTurn&) = delete;
  RemovalTurn& operator=(const RemovalTurn&) = delete;
  ~RemovalTurn() {
    if (held_) ::flock(dir_, LOCK_UN);
  }
  bool held() const { return held_; }

 private:
  int dir_;
  bool held_ = false;
};

std::int64_t read_marker(int dir) {
  Fd fd = open_own_file(dir, kMarkerName, O_RDONLY);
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
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 7; i >= 0; --i, hash >>= 4) hex[i] = kDigits[hash & 0xf];
  hex[8] = '\0';

  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append("velmo-signin-").append(hex, 8);
  return std::filesystem::path(std::move(base));
}

DeviceLockGuard::DeviceLockGuard(DeviceLockGuard&& other) noexcept
    : path_(std::move(other.path_)),
      armed_(std::exchange(other.armed_, false)),
      folder_(std::move(other.folder_)),
      file_(std::move(other.file_)) {}

DeviceLockGuard& DeviceLockGuard::operator=(DeviceLockGuard&& other) noexcept {
  if (this != &other) {
    release_device_lock(*this);
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
  }
  return *this;
}

DeviceLockGuard::~DeviceLockGuard() { release_device_lock(*this); }

platform::Result<DeviceLockGuard, LockFailure> acquire_device_lock(const std::filesystem::path& folder,
                                                                   std::chrono::milliseconds wait) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return platform::Err{LockFailure{LockFailKind::Failed, platform::os::error_text(ec.value())}};
  auto judged = platform::open_own_folder(folder.c_str());
  if (!judged) return platform::Err{LockFailure{LockFailKind::Failed, std::move(judged).error()}};
  auto dir = platform::set_mode_and_open(*judged, 0700);
  if (!dir) return platform::Err{LockFailure{LockFailKind::Failed, std::move(dir).error()}};

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int raw;
    do {
      raw = ::openat(dir->get(), kLockName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    } while (raw < 0 && errno == EINTR);
    Fd fd(raw);
    if (fd) {
      // A failed write leaves an empty lock; its release still knows it by its inode.
      (void)platform::write_all(fd.get(), std::to_string(::getpid()) + "\n");
      return DeviceLockGuard(folder / kLockName, std::move(dir).value(), std::move(fd));
    }
    if (errno != EEXIST) {
      return platform::Err{LockFailure{LockFailKind::Failed, platform::os::error_text(errno)}};
    }
    // A stale lock, or nobody's, is removed and the attempt repeated at once, judged again
    // in the removal turn (another process may have taken it over meanwhile). When the turn
    // is taken or the entry cannot be removed, fall through to the timed wait instead of
    // spinning.
    if (lock_to_remove(dir->get())) {
      RemovalTurn turn(dir->get());
      const auto found = turn.held() ? lock_to_remove(dir->get()) : std::nullopt;
      if (found && remove_entry(dir->get(), kLockName, *found)) continue;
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
  const Fd dir = std::move(guard.folder_);
  const Fd held = std::move(guard.file_);
  const auto until = std::chrono::steady_clock::now() + kReleaseTurnWait;
  for (;;) {
    RemovalTurn turn(dir.get());
    if (turn.held()) {
      // Remove the file only while it is still ours: after a stale takeover the name
      // holds the newer holder's lock, which must stay.
      struct stat mine {
      }, found{};
      if (::fstat(held.get(), &mine) == 0 && ::fstatat(dir.get(), kLockName, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
          platform::same_file(mine, found))
        ::unlinkat(dir.get(), kLockName, 0);
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(kTurnPoll);
  }
}

std::int64_t read_signed_out_at(const std::filesystem::path& folder) {
  auto dir = platform::open_own_folder(folder.c_str());
  return dir ? read_marker(dir->get()) : 0;
}

void write_signed_out_at(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto dir = platform::open_own_folder(folder.c_str());
  if (!dir) return;
  const std::int64_t now = now_ms();
  const std::int64_t previous = read_marker(dir->get());
  // previous + 1, wrapping at the top of the range.
  std::int64_t value = static_cast<std::int64_t>(static_cast<std::uint64_t>(previous) + 1);
  if (value <= now) value = now;
  // Called with the lock held, so the folder is closed to others: what is not the user's
  // own marker was left from before and is nobody's.
  struct stat st {};
  if (::fstatat(dir->get(), kMarkerName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !own_regular_file(st))
    (void)remove_entry(dir->get(), kMarkerName, st);
  Fd fd = open_own_file(dir->get(), kMarkerName, O_WRONLY | O_CREAT, 0666);
  if (!fd || ::ftruncate(fd.get(), 0) != 0) return;
  (void)platform::write_all(fd.get(), std::to_string(value) + "\n");
}

}  // namespace shared_signin
