#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of a non-empty buffer that writes nothing has no errno of its own.
    if (n <= 0) return fail(os::error_text(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<UniqueFd> open_own_folder(const char* path) {
  int raw;
  do {
    raw = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  // A link at the name fails O_NOFOLLOW with ELOOP, anything but a folder O_DIRECTORY.
  if (raw < 0 && errno != ELOOP && errno != ENOTDIR) return fail(os::error_text(errno));
  UniqueFd dir(raw);
  struct stat st {};
  if (dir && ::fstat(dir.get(), &st) != 0) return fail(os::error_text(errno));
  if (!dir || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(std::string("not a folder of this user"));
  return dir;
}

}  // namespace platform
