#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace velmo {

void fatal_stop(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace velmo
