// Owns a file descriptor: closed on scope exit, or at once through close() when the
// caller wants to know whether the close itself failed.
#pragma once

#include <unistd.h>

#include <cerrno>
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

}  // namespace platform
