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

#include "platform/fd.h"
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

// The folder and its two files are used only in their safe form: the folder is opened
// without following a link (whatever form its path takes) and must be a folder of the
// effective user; "device.lock" and "signed-out-at" are opened, checked and removed relative
// to that opened folder, never through a link and never with an open that could block. An
// entry at either name that is not a regular file of the effective user is nobody's lock
// and nobody's marker: left from before the folder was closed to others, it is removed by
// the lock and by the marker write, which run once the folder is set to 0700.

// Creates the folder, opens it (a link or a folder of another user: Failed) and sets its
// mode to 0700, then tries to create "device.lock" exclusively, at once and every 40 ms
// until `wait` has passed; a lock file of the user's own more than 20 s old, or anything at
// the name that is not such a file, is removed and the attempt repeated at once (what
// cannot be removed, such as a folder that holds something, is waited on like a lock).
// Pauses the calling thread: never call it on a thread that must stay responsive.
platform::Result<DeviceLockGuard, LockFailure> acquire_device_lock(const std::filesystem::path& folder,
                                                                   std::chrono::milliseconds wait);

// A held device lock. Releasing removes the lock file, but only while it is still the file
// this holder created (same device and inode, whatever its content): a holder whose lock
// was taken over as stale leaves the newer holder's file alone. The guard keeps the folder
// and the file open while armed, so the file's inode cannot be reused by a newer lock.
// Released on scope exit.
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
  DeviceLockGuard(std::filesystem::path path, platform::UniqueFd folder, platform::UniqueFd file)
      : path_(std::move(path)), folder_(std::move(folder)), file_(std::move(file)) {}

  std::filesystem::path path_;
  bool armed_ = true;
  platform::UniqueFd folder_;  // the sign-in folder as opened at acquisition
  platform::UniqueFd file_;    // the lock file as created
};

// Removes the lock file when the guard is armed and the file is still its own; disarms.
// Takes a short while at most: when the removal's turn (shared with stale takeovers) does
// not come soon, the file is left to the staleness rule.
void release_device_lock(DeviceLockGuard& guard);

// The marker's value; 0 when missing, unreadable, not a signed 64-bit decimal, or not the
// effective user's (see above). Removes nothing: it runs without the lock.
std::int64_t read_signed_out_at(const std::filesystem::path& folder);

// Writes the greater of now_ms() and the previous marker + 1 (a marker that is not the
// effective user's counts as none, and is replaced by the user's own); every failure is
// ignored, and a folder that is not the effective user's is left alone. Called with the
// device lock held.
void write_signed_out_at(const std::filesystem::path& folder);

// The marker value this process has already acted on (0 at start).
extern std::atomic<std::int64_t> LAST_SEEN_SIGNED_OUT_AT;

}  // namespace shared_signin
