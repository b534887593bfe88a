/*
 * Reads and changes the process environment behind one shared lock: readers hold it together, set
 * and unset hold it alone. The getters all go through raw.
 */
#include "platform/env.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "platform/os.h"
#include "platform/unicode.h"

namespace platform::env {
namespace {
std::shared_mutex& env_lock() {
  static std::shared_mutex lock;
  return lock;
}
}  // namespace

std::optional<std::string> raw(const char* name) {
  std::shared_lock guard(env_lock());
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied while the lock is held, since a later setenv may overwrite what getenv points to.
  return std::string(v);
}

// A value that is not valid UTF-8 reads as unset here, though present still reports it.
std::optional<std::string> text(const char* name) {
  auto v = raw(name);
  if (!v || !unicode::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool present(const char* name) { return raw(name).has_value(); }

Status set(const char* name, const char* value) {
  std::unique_lock guard(env_lock());
  if (::setenv(name, value, 1) != 0) return fail(os::error_text(errno));
  return {};
}

Status unset(const char* name) {
  std::unique_lock guard(env_lock());
  if (::unsetenv(name) != 0) return fail(os::error_text(errno));
  return {};
}

std::filesystem::path temp_dir() {
  if (auto t = raw("TMPDIR")) return std::filesystem::path(*t);
  return "/tmp";
}

}  // namespace platform::env
