#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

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

namespace {

int open_retrying(int dir, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(dir, path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<UniqueFd> open_own_folder(const char* path) {
  // O_NOFOLLOW does nothing for a name that ends in "/" or "/.": judge the last name itself.
  std::filesystem::path folder = std::filesystem::path(path).lexically_normal();
  if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  const std::filesystem::path name = folder.filename();
  constexpr int kJudge = O_PATH | O_DIRECTORY | O_NOFOLLOW;
  int raw;
  if (name.empty() || name == "." || name == "..") {
    // The root, or a name that is never a link.
    raw = open_retrying(AT_FDCWD, folder.c_str(), kJudge);
  } else {
    const std::filesystem::path parent = folder.parent_path();
    const UniqueFd above(open_retrying(AT_FDCWD, parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY));
    if (!above) return fail(os::error_text(errno));
    raw = open_retrying(above.get(), name.c_str(), kJudge);
  }
  // A link at the name fails O_NOFOLLOW with ELOOP, anything but a folder O_DIRECTORY.
  if (raw < 0 && errno != ELOOP && errno != ENOTDIR) return fail(os::error_text(errno));
  UniqueFd dir(raw);
  struct stat st {};
  if (dir && ::fstat(dir.get(), &st) != 0) return fail(os::error_text(errno));
  if (!dir || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(std::string("not a folder of this user"));
  return dir;
}

Result<UniqueFd> set_mode_and_open(const UniqueFd& folder, mode_t mode) {
  // A descriptor that only names the folder has no fchmod; its /proc entry leads to exactly
  // that folder, whatever its name holds now.
  const std::string self = "/proc/self/fd/" + std::to_string(folder.get());
  (void)::chmod(self.c_str(), mode);
  UniqueFd dir(open_retrying(folder.get(), ".", O_RDONLY | O_DIRECTORY));
  if (!dir) return fail(os::error_text(errno));
  return dir;
}

}  // namespace platform
