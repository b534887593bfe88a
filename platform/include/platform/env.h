// The program's own reads and writes of the environment, under one process-wide
// reader-writer lock. A value that is not valid UTF-8 counts as unset for text reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace platform::env {

// The value as Unicode text; none when unset or not valid UTF-8.
std::optional<std::string> text(const char* name);

// The value as raw bytes; none when unset.
std::optional<std::string> raw(const char* name);

// Whether the variable is present at all (any value, the empty one included).
bool present(const char* name);

// Sets name to value, replacing any value, holding the lock for writing.
Status set(const char* name, const char* value);

// Removes name from the environment (nothing when it is absent), holding the lock for writing.
Status unset(const char* name);

// The temporary directory: TMPDIR when set (raw bytes, used unchanged), else "/tmp".
std::filesystem::path temp_dir();

}  // namespace platform::env
