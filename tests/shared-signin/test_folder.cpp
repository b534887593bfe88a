/*
 * Checks how the sign-in folder is chosen from the environment, how the sign-out marker in it is
 * read and advanced, and how its device.lock file is taken, taken over and released. Apart from
 * the folder choice, the file tests pass an explicit folder inside their own TempDir, so they do
 * not touch the user's real one. Lock tests plant a file and shift its modification time instead
 * of waiting out the 20 s limit, then measure the call on the steady clock. Removing a lock file
 * also needs a flock on the folder, which TurnHolder occupies to force the slow paths.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shared_signin/folder.h"
#include "support.h"

namespace shared_signin {
namespace {

using namespace std::chrono_literals;
using signin_test::ScopedEnv;
using signin_test::TempDir;

// These values end up in folder names: the hash of "/root" is the suffix d5b83f0a in the next
// table. A changed hash would send the same user to a different folder, away from an existing lock
// and marker.
TEST(HomeHash, KnownValues) {
  EXPECT_EQ(home_hash("/root"), 0xd5b83f0au);
  EXPECT_EQ(home_hash("/home/u"), 0x7b2b135du);
  EXPECT_EQ(home_hash(""), 0x84222325u);
}

// The rows fix the order of choice. A non-empty VELMO_SIGNIN_DIR is taken as it stands, with no
// hash added; then comes a non-empty XDG_RUNTIME_DIR, then TMPDIR if it is set at all, then /tmp.
// A HOME that is unset or not UTF-8 hashes like an empty one.
TEST(SigninDir, Table) {
  const std::optional<std::string> unset;
  const struct {
    std::optional<std::string> signin_dir, xdg, tmpdir, home;
    std::string expected;
  } cases[] = {
      {"/x/y", "/run/user/1", "/t", "/root", "/x/y"},
      {"/x/y/", unset, unset, unset, "/x/y/"},
      {std::string("/x/\xff"), unset, unset, unset, "/x/\xff"},  // raw bytes, not UTF-8
      {"", "/run/user/1", "/t", "/root", "/run/user/1/velmo-signin-d5b83f0a"},
      {unset, "/run/user/1/", unset, "/home/u", "/run/user/1/velmo-signin-7b2b135d"},
      {unset, "", unset, "/root", "/tmp/velmo-signin-d5b83f0a"},
      {unset, unset, unset, unset, "/tmp/velmo-signin-84222325"},
      {unset, unset, "/var/t", "/root", "/var/t/velmo-signin-d5b83f0a"},
      {unset, unset, "", "/root", "velmo-signin-d5b83f0a"},                            // an empty TMPDIR counts
      {unset, unset, unset, std::string("/home/\xff"), "/tmp/velmo-signin-84222325"},  // HOME not UTF-8
      {unset, unset, unset, "", "/tmp/velmo-signin-84222325"},
  };
  for (const auto& c : cases) {
    // All four variables are set for every row, so nothing from the environment of the test run
    // decides a result.
    ScopedEnv a("VELMO_SIGNIN_DIR", c.signin_dir), b("XDG_RUNTIME_DIR", c.xdg), d("TMPDIR", c.tmpdir),
        e("HOME", c.home);
    // Comparing the native string, not the path, also catches a doubled slash, which path
    // comparison would treat as equal: "/run/user/1/" must not yield
    // "/run/user/1//velmo-signin-7b2b135d".
    EXPECT_EQ(signin_dir().native(), c.expected);
  }
}

// A marker counts when it is one decimal number with at most one sign, white space around it
// allowed, that fits 64 bits. Anything else reads as 0, the same as no marker. Overflow is not
// clamped: 9223372036854775808, one above the maximum, gives 0.
TEST(Marker, ReadTable) {
  TempDir dir;
  const struct {
    std::string text;
    std::int64_t value;
  } cases[] = {
      {"1700000000000\n", 1700000000000},
      {"  42\n", 42},
      {"+42", 42},
      {"-5", -5},
      {"\u00a0 7 \u3000", 7},  // Unicode white space
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"4.2", 0},
      {"", 0},
      {"x", 0},
      {"9223372036854775808", 0},
      {"+-5", 0},
      {"-", 0},
      {"+", 0},
      {"4 2", 0},
      {"0x10", 0},
      {"42\xff", 0},                        // not UTF-8
      {std::string(70000, ' ') + "42", 0},  // not a short marker line
  };
  for (const auto& c : cases) {
    signin_test::write_file(dir.path() / "signed-out-at", c.text);
    EXPECT_EQ(read_signed_out_at(dir.path()), c.value) << c.text;
  }
  // A missing file and a missing folder are ordinary states that read 0, not errors.
  std::filesystem::remove(dir.path() / "signed-out-at");
  EXPECT_EQ(read_signed_out_at(dir.path()), 0);
  EXPECT_EQ(read_signed_out_at(dir.path() / "missing"), 0);
}

TEST(Marker, WriteIsGreaterOfNowAndPreviousPlusOne) {
  TempDir dir;
  const auto folder = dir.path() / "a" / "b";  // created with its parents
  // One hour ahead, as after the clock was set back. The write must still move forward, so it
  // stores future + 1 instead of the smaller current time.
  const std::int64_t future = now_ms() + 3'600'000;
  const struct {
    std::optional<std::string> previous;
    std::int64_t at_least, at_most;  // the value written; -1 stands for "now"
  } cases[] = {
      {std::nullopt, -1, -1},
      {"0\n", -1, -1},
      {"garbage", -1, -1},
      {std::to_string(future) + "\n", future + 1, future + 1},
      {"9223372036854775807\n", -1, -1},  // wraps, so now wins
      {"-9223372036854775808\n", -1, -1},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(folder);
    if (c.previous) signin_test::write_file(folder / "signed-out-at", *c.previous);
    else std::filesystem::remove(folder / "signed-out-at");
    // The exact time of the write is unknown, so the "now" rows accept a value between these two
    // readings, both ends included.
    const std::int64_t before = now_ms();
    write_signed_out_at(folder);
    const std::int64_t after = now_ms();
    const std::string text = signin_test::read_file(folder / "signed-out-at");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The number is parsed from the raw file, not through read_signed_out_at, so a fault shared by
    // writer and reader cannot hide. std::stoll stops at the newline.
    const std::int64_t value = std::stoll(text);
    EXPECT_GE(value, c.at_least < 0 ? before : c.at_least) << text;
    EXPECT_LE(value, c.at_most < 0 ? after : c.at_most) << text;
    std::filesystem::remove_all(dir.path() / "a");
  }
}

// Several of these writes can fall within one millisecond, where the clock alone would repeat a
// value. Adding one to the previous marker keeps them apart: three writes at 1000 store 1000, 1001
// and 1002.
TEST(Marker, StrictlyIncreasesAcrossRapidWrites) {
  TempDir dir;
  std::int64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    write_signed_out_at(dir.path());
    const std::int64_t value = read_signed_out_at(dir.path());
    EXPECT_GT(value, last);
    last = value;
  }
}

TEST(Marker, SymbolicLinkIsNeitherFollowedForReadingNorWrittenThrough) {
  TempDir dir;
  const auto target = dir.path() / "elsewhere";
  signin_test::write_file(target, "123\n");
  std::filesystem::create_symlink(target, dir.path() / "signed-out-at");
  // The target holds a valid 123, so a reader that followed the link would return that instead of
  // 0.
  EXPECT_EQ(read_signed_out_at(dir.path()), 0);
  write_signed_out_at(dir.path());
  EXPECT_EQ(signin_test::read_file(target), "123\n");
}

// A regular file stands where a parent folder is needed, so creating the folder fails. The write
// reports nothing and does not throw; the caller only sees that the marker still reads 0.
TEST(Marker, UnwritableFolderIsIgnored) {
  TempDir dir;
  signin_test::write_file(dir.path() / "file", "");
  write_signed_out_at(dir.path() / "file" / "sub");  // the folder cannot exist
  EXPECT_EQ(read_signed_out_at(dir.path() / "file" / "sub"), 0);
}

TEST(NowMs, TracksTheWallClock) {
  const auto sys =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // EXPECT_NEAR compares doubles, which hold present-day millisecond counts exactly. The two clock
  // readings may lie up to a second apart.
  EXPECT_NEAR(static_cast<double>(now_ms()), static_cast<double>(sys), 1000.0);
}

// --- The device lock within one process (across processes: test_processes.cpp) ---

std::filesystem::path lock_file(const TempDir& dir) { return dir.path() / "signin" / "device.lock"; }

TEST(DeviceLock, AcquireWritesPidAndReleaseRemoves) {
  TempDir dir;
  const auto folder = dir.path() / "signin";
  {
    // The inner scope matters for the last check: at its end lock is already disarmed and again is
    // still armed, so it is the destructor of again that removes the file.
    auto lock = acquire_device_lock(folder, 0ms);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->armed());
    EXPECT_EQ(lock->path(), lock_file(dir));
    EXPECT_EQ(signin_test::read_file(lock_file(dir)), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    release_device_lock(*lock);
    EXPECT_FALSE(lock->armed());
    EXPECT_FALSE(std::filesystem::exists(lock_file(dir)));

    // A second release removes nothing, not even a new holder's file.
    auto again = acquire_device_lock(folder, 0ms);
    ASSERT_TRUE(again);
    release_device_lock(*lock);
    EXPECT_TRUE(std::filesystem::exists(lock_file(dir)));
  }
  EXPECT_FALSE(std::filesystem::exists(lock_file(dir)));  // released on scope exit
}

// The lock is not reentrant: a second acquire in the same process is refused like one from
// elsewhere. A wait of 0 ms returns at once, and a longer one must be used up before Busy is
// reported.
TEST(DeviceLock, BusyAfterTheWait) {
  TempDir dir;
  auto held = acquire_device_lock(dir.path() / "signin", 0ms);
  ASSERT_TRUE(held);
  for (auto wait : {0ms, 300ms}) {
    const auto start = std::chrono::steady_clock::now();
    auto second = acquire_device_lock(dir.path() / "signin", wait);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, LockFailKind::Busy);
    EXPECT_GE(elapsed, wait);
    EXPECT_LT(elapsed, wait + 500ms);
  }
}

TEST(DeviceLock, MovedGuardKeepsTheLock) {
  TempDir dir;
  auto first = acquire_device_lock(dir.path() / "signin", 0ms);
  ASSERT_TRUE(first);
  // The moved-from guard stays alive inside first until the test ends, so the move has to hand
  // over the duty to remove the file, not duplicate it.
  DeviceLockGuard moved = std::move(first).value();
  EXPECT_TRUE(moved.armed());
  EXPECT_TRUE(std::filesystem::exists(lock_file(dir)));
  release_device_lock(moved);
  EXPECT_FALSE(std::filesystem::exists(lock_file(dir)));
}

// Age of a lock left behind by nobody, the wait, and whether it is taken over.
TEST(DeviceLock, StaleAfterTwentySeconds) {
  // A lock turns stale by the age of its modification time, at 20 s. At 19000 ms it lacks 1000 ms,
  // which fits in a 2000 ms wait; at 19500 ms it lacks 500 ms, and a wait of 0 ms ends before
  // that.
  const struct {
    std::chrono::milliseconds age, wait;
    bool taken;
    std::chrono::milliseconds min_elapsed, max_elapsed;
  } cases[] = {
      {21000ms, 0ms, true, 0ms, 500ms},        // stale: removed and taken at once
      {19500ms, 0ms, false, 0ms, 500ms},       // under the limit
      {19000ms, 2000ms, true, 700ms, 2200ms},  // turns stale after about 1 s of waiting
      {-60000ms, 200ms, false, 200ms, 700ms},  // in the future: never stale
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "signin");
    // Process 1 is running on Linux, so taking over the 21 s old file shows that age decides, not
    // whether the process named in it is alive.
    signin_test::write_file(lock_file(dir), "1\n");
    // The helper takes an offset from now, hence the minus: an age of 21000 ms sets the time 21 s
    // back, and an age of -60000 ms sets it a minute ahead.
    signin_test::set_mtime_from_now(lock_file(dir), -c.age);
    const auto start = std::chrono::steady_clock::now();
    auto lock = acquire_device_lock(dir.path() / "signin", c.wait);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(lock.ok(), c.taken) << c.age.count();
    EXPECT_GE(elapsed, c.min_elapsed) << c.age.count();
    EXPECT_LT(elapsed, c.max_elapsed) << c.age.count();
    if (lock) {
      EXPECT_EQ(signin_test::read_file(lock_file(dir)), std::to_string(::getpid()) + "\n");
    }
  }
}

// The file is 15 s old at the start and about 18 s old when the 3 s wait ends, still below the 20
// s limit. Waiting must neither shorten that limit nor remove the file.
TEST(DeviceLock, FifteenSecondsOldIsBusyAfterTheFullWait) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "signin");
  signin_test::write_file(lock_file(dir), "1\n");
  signin_test::set_mtime_from_now(lock_file(dir), -15s);
  const auto start = std::chrono::steady_clock::now();
  auto lock = acquire_device_lock(dir.path() / "signin", 3000ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockFailKind::Busy);
  EXPECT_GE(elapsed, 3000ms);
  EXPECT_LT(elapsed, 4000ms);
  EXPECT_TRUE(std::filesystem::exists(lock_file(dir)));
}

TEST(DeviceLock, TakenOverHolderLeavesTheNewLockAlone) {
  TempDir dir;
  const auto folder = dir.path() / "signin";
  auto old_holder = acquire_device_lock(folder, 0ms);
  ASSERT_TRUE(old_holder);
  signin_test::set_mtime_from_now(lock_file(dir), -30s);  // the holder overstayed
  auto new_holder = acquire_device_lock(folder, 0ms);
  ASSERT_TRUE(new_holder);

  // Unlike a second release, this guard is still armed. The release itself has to notice that the
  // file at the path now belongs to someone else.
  release_device_lock(*old_holder);
  EXPECT_TRUE(std::filesystem::exists(lock_file(dir)));
  EXPECT_FALSE(acquire_device_lock(folder, 0ms));  // still held by the new holder
  release_device_lock(*new_holder);
  EXPECT_FALSE(std::filesystem::exists(lock_file(dir)));
}

// Whose lock it is goes by the file this holder created and keeps open, not by its text: a
// holder whose pid line did not get written still removes its own lock, and a new file at
// the path holding this process's id is not ours.
TEST(DeviceLock, ReleaseJudgesTheFileByIdentityNotContent) {
  TempDir dir;
  {
    auto lock = acquire_device_lock(dir.path() / "signin", 0ms);
    ASSERT_TRUE(lock);
    signin_test::write_file(lock_file(dir), "1\n");  // same file, other text
    release_device_lock(*lock);
    EXPECT_FALSE(std::filesystem::exists(lock_file(dir)));
  }
  {
    auto lock = acquire_device_lock(dir.path() / "signin", 0ms);
    ASSERT_TRUE(lock);
    // While the guard keeps its removed file open, the system cannot give that inode number to the
    // new file, so the two stay distinguishable.
    std::filesystem::remove(lock_file(dir));
    signin_test::write_file(lock_file(dir), std::to_string(::getpid()) + "\n");  // another file
    release_device_lock(*lock);
    EXPECT_TRUE(std::filesystem::exists(lock_file(dir)));
    std::filesystem::remove(lock_file(dir));
  }
}

TEST(DeviceLock, HolderWhosePidWriteFailedRemovesItsOwnLock) {
  TempDir dir;
  // No file of this process may grow: the pid write fails (EFBIG) while the create works.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Growing a file beyond the limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit none = old;
  // Only the soft limit drops; the hard limit stays, so an unprivileged process can raise it again
  // afterwards.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto lock = acquire_device_lock(dir.path() / "signin", 0ms);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // Checked only after the limit and the handler are restored: a failed ASSERT returns from the
  // test, and later tests would otherwise be unable to write files.
  ASSERT_TRUE(lock);
  EXPECT_EQ(signin_test::read_file(lock_file(dir)), "");
  release_device_lock(*lock);
  EXPECT_FALSE(std::filesystem::exists(lock_file(dir)));
  EXPECT_TRUE(acquire_device_lock(dir.path() / "signin", 0ms));  // free at once, not in 20 s
}

// Holds the removal turn (the flock on the folder) for a while from another open of it, as
// another process in the middle of a removal would.
class TurnHolder {
 public:
  TurnHolder(const std::filesystem::path& folder, std::chrono::milliseconds hold)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    // A flock belongs to the open file description, so this separate open conflicts with the
    // library's own, even within one process. It is taken before the constructor returns, so the
    // test body starts with the turn already occupied.
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    thread_ = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      ::close(fd_);
    });
  }
  // Joining is required, since destroying a running std::thread ends the program. It also means a
  // test with a 4000 ms hold lasts that long, even when the call under test returns early.
  ~TurnHolder() { thread_.join(); }

 private:
  int fd_;
  std::thread thread_;
};

// The lock is 30 s old and could be taken over, but its removal has to wait for the turn. A plain
// blocking flock would return only after about 4000 ms, far past the 1500 ms bound; the call has
// to give up at its own 500 ms.
TEST(DeviceLock, StaleTakeoverWaitsForTheRemovalTurnOnlyWithinTheLockWait) {
  TempDir dir;
  const auto folder = dir.path() / "signin";
  std::filesystem::create_directories(folder);
  signin_test::write_file(lock_file(dir), "1\n");
  signin_test::set_mtime_from_now(lock_file(dir), -30s);
  TurnHolder holder(folder, 4000ms);
  const auto start = std::chrono::steady_clock::now();
  auto lock = acquire_device_lock(folder, 500ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockFailKind::Busy);
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 1500ms);
}

TEST(DeviceLock, ReleaseThatCannotGetTheRemovalTurnLeavesTheFile) {
  TempDir dir;
  const auto folder = dir.path() / "signin";
  auto lock = acquire_device_lock(folder, 0ms);
  ASSERT_TRUE(lock);
  TurnHolder holder(folder, 4000ms);
  const auto start = std::chrono::steady_clock::now();
  release_device_lock(*lock);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 2000ms);
  // The guard gives up its claim even though the file remains, so a later release will not remove
  // it. Others see the lock as held until it is 20 s old.
  EXPECT_FALSE(lock->armed());
  EXPECT_TRUE(std::filesystem::exists(lock_file(dir)));  // left to the staleness rule
}

TEST(DeviceLock, SymbolicLinkAtTheLockPathIsNobodysLockAndNotWrittenThrough) {
  TempDir dir;
  const auto folder = dir.path() / "signin";
  std::filesystem::create_directories(folder);
  const auto target = dir.path() / "victim";
  signin_test::write_file(target, "keep\n");
  std::filesystem::create_symlink(target, lock_file(dir));
  // Link and target are both new, so with a wait of 0 ms it is the kind of entry, not its age,
  // that lets the lock be taken.
  auto lock = acquire_device_lock(folder, 0ms);  // the link is removed, the lock taken at once
  ASSERT_TRUE(lock);
  EXPECT_EQ(signin_test::read_file(target), "keep\n");
  EXPECT_FALSE(std::filesystem::is_symlink(lock_file(dir)));
  EXPECT_EQ(signin_test::read_file(lock_file(dir)), std::to_string(::getpid()) + "\n");
}

TEST(DeviceLock, StaleLockThatCannotBeRemovedEndsBusyInsteadOfSpinning) {
  TempDir dir;
  const auto folder = dir.path() / "signin";
  std::filesystem::create_directories(lock_file(dir));  // a folder in the lock's place, not empty
  signin_test::write_file(lock_file(dir) / "x", "");
  // The time is set after x is created, because adding an entry updates the folder's own
  // modification time and would make it look fresh again.
  signin_test::set_mtime_from_now(lock_file(dir), -60s);
  const auto start = std::chrono::steady_clock::now();
  auto lock = acquire_device_lock(folder, 200ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockFailKind::Busy);
  // Each attempt finds a stale entry it cannot remove, so retrying without a check on the deadline
  // would loop for good. The 200 ms wait has to end it.
  EXPECT_LT(elapsed, 1200ms);
}

TEST(DeviceLock, FolderThatCannotBeMadeFails) {
  TempDir dir;
  signin_test::write_file(dir.path() / "file", "");
  // The first path is itself a regular file, the second lies below one. Both are errors that
  // waiting cannot cure, so the kind is Failed, not Busy, and the text carries the system's error
  // number.
  for (auto folder : {dir.path() / "file", dir.path() / "file" / "sub"}) {
    auto lock = acquire_device_lock(folder, 1000ms);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockFailKind::Failed);
    EXPECT_NE(lock.error().text.find("(os error "), std::string::npos) << lock.error().text;
  }
}

}  // namespace
}  // namespace shared_signin
