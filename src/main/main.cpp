#include <cstdio>

#include "velmo/build_config.h"

int main() {
  std::printf("%.*s %.*s\n", static_cast<int>(velmo::config::product_name.size()),
              velmo::config::product_name.data(), static_cast<int>(velmo::config::version.size()),
              velmo::config::version.data());
  return 0;
}
