#include "signin/internal.h"

#include <unistd.h>

#include <string>

#include "platform/fd.h"

namespace velmo::signin {

void signin_log(std::string_view message) {
  // One write per line, so that lines of concurrent tasks and processes never interleave.
  constexpr std::string_view kPrefix = "[velmo-signin] ";
  std::string line;
  line.reserve(kPrefix.size() + message.size() + 1);
  line.append(kPrefix).append(message).push_back('\n');
  (void)platform::write_all(STDERR_FILENO, line);
}

}  // namespace velmo::signin
