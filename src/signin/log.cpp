#include "signin/internal.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmo::signin {

void signin_log(std::string_view message) {
  // One write per line, so that lines of concurrent tasks and processes never interleave.
  constexpr std::string_view prefix = "[velmo-signin] ";
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace velmo::signin
