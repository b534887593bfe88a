// Owns a file descriptor: closed on scope exit, or at once through close() when the
// caller wants to know whether the close itself failed. Beside it, the write of a whole
// buffer and the opening of a folder that must be the user's own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "platform/os.h"
#include "platform/result.h"

namespace platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

  Status close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(os::error_text(errno));
    return {};
  }

 private:
  int fd_;
};

// Writes all of bytes to fd, going on after short writes and EINTR; the error is the
// failing write's error text. Several calls may interleave: one call per line when lines
// of concurrent writers must stay whole.
Status write_all(int fd, std::string_view bytes);
inline Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Whether two stat results are of one file (device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder at path, judged as opened: it must be a folder of the effective user, else the
// failure ("not a folder of this user" for a link, another user's folder or anything else
// at the name). No link is followed at the folder's own name however the path is written
// ("x", "x/", "x/."): the path is read lexically, its parent opened and the last name
// opened in it without following a link. The descriptor only names the folder (O_PATH):
// it serves fstat and the *at calls, so a folder of the user's own without its read bit
// is judged all the same. Callers work through it, never the name again, so nothing
// swapped in meanwhile passes.
Result<UniqueFd> open_own_folder(const char* path);

// The judged folder with its permission bits set to mode (through the descriptor; a failure
// there is left to the opening), then opened for reading: a descriptor of the same folder
// that also serves listing and flock.
Result<UniqueFd> set_mode_and_open(const UniqueFd& folder, mode_t mode);

}  // namespace platform
