// The sign-in folder shared by the user's velmo desktop applications, its device lock
// ("device.lock") and its sign-out marker ("signed-out-at"), and the clock of all
// sign-in times.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace shared_signin {

// Milliseconds since the Unix epoch on the wall clock; 0 for a clock before the epoch.
std::int64_t now_ms();

// Low 32 bits of the 64-bit FNV-1a hash of the bytes.
std::uint32_t home_hash(std::string_view bytes);

// VELMO_SIGNIN_DIR when set and non-empty; else XDG_RUNTIME_DIR (when set and non-empty)
// or the temporary directory, joined with "velmo-signin-" + home_hash(HOME) in eight
// lower-case hex digits. Computed anew on every call; never fails.
std::filesystem::path signin_dir();

enum class LockFailKind { Busy, Failed };
struct LockFailure {
  LockFailKind kind;
  std::string text;  // the file system's error text for Failed, empty for Busy
};

class DeviceLockGuard;

// Creates the folder (mode 0700), then tries to create "device.lock" exclusively, at once
// and every 40 ms until `wait` has passed; a lock file more than 20 s old is removed and
// the attempt repeated at once. Pauses the calling thread: never call it on a thread that
// must stay responsive.
platform::Result<DeviceLockGuard, LockFailure> acquire_device_lock(const std::filesystem::path& folder,
                                                                   std::chrono::milliseconds wait);

// A held device lock. Releasing removes the lock file, but only while it is still the file
// this holder created (same device and inode, holding this process's id): a holder whose
// lock was taken over as stale leaves the newer holder's file alone. The guard keeps the
// file open while armed, so its inode cannot be reused by a newer lock. Released on scope
// exit.
class DeviceLockGuard {
 public:
  DeviceLockGuard(DeviceLockGuard&& other) noexcept;
  DeviceLockGuard& operator=(DeviceLockGuard&& other) noexcept;
  DeviceLockGuard(const DeviceLockGuard&) = delete;
  DeviceLockGuard& operator=(const DeviceLockGuard&) = delete;
  ~DeviceLockGuard();

  const std::filesystem::path& path() const { return path_; }
  bool armed() const { return armed_; }

 private:
  friend platform::Result<DeviceLockGuard, LockFailure> acquire_device_lock(const std::filesystem::path&,
                                                                            std::chrono::milliseconds);
  friend void release_device_lock(DeviceLockGuard& guard);
  DeviceLockGuard(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  bool armed_ = true;
  int fd_;  // the lock file as created
};

// Removes the lock file when the guard is armed and the file is still its own; disarms.
void release_device_lock(DeviceLockGuard& guard);

// The marker's value; 0 when missing, unreadable or not a signed 64-bit decimal.
std::int64_t read_signed_out_at(const std::filesystem::path& folder);

// Writes the greater of now_ms() and the previous marker + 1; every failure is ignored.
// Called with the device lock held.
void write_signed_out_at(const std::filesystem::path& folder);

// The marker value this process has already acted on (0 at start).
extern std::atomic<std::int64_t> LAST_SEEN_SIGNED_OUT_AT;

}  // namespace shared_signin
