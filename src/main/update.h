// The installer download state shared by the three update commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace velmo {

struct UpdateSlot {
  struct Fields {
    std::optional<std::filesystem::path> path;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
  };
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<Fields> fields = std::make_shared<Fields>();
};

}  // namespace velmo
