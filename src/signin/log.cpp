#include "signin/internal.h"

#include <unistd.h>

#include <string>

#include "platform/fd.h"

namespace velmo::signin {

void signin_log(std::string_view message) {
  // One write per line, so that lines of concurrent tasks and processes never interleave.
  constexpr std::string_view prefix = "[velmo-signin] ";
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  (void)platform::write_all(STDERR_FILENO, line);
}

}  // namespace velmo::signin
