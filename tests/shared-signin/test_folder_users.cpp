// The sign-in folder planted by another local user (uid 65534 through setpriv, in a sticky
// world-writable folder of the test's own), and what another user (or nobody) left at the
// folder's two names in the user's own folder. Every case must end promptly: the faults
// looked for are hangs on a FIFO, writes into a folder that is not ours and a lock or marker
// that is nobody's standing in the way for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "other_user.h"
#include "shared_signin/folder.h"
#include "support.h"

namespace shared_signin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using signin_test::mode_of;
using signin_test::TempDir;

using velmo::test::as_other_user;
using velmo::test::promptly;

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class ForeignFolder : public testing::Test {
 protected:
  void SetUp() override {
    // Like /tmp: anyone may make an entry, nobody may remove another's.
    ASSERT_EQ(::chmod(shared_.path().c_str(), 01777), 0);
  }
  fs::path at(const char* name) const { return shared_.path() / name; }

  TempDir shared_;
};

TEST_F(ForeignFolder, AFolderOfAnotherUserIsNeitherLockedNorReadNorWritten) {
  const auto folder = at("velmo-signin-planted");
  as_other_user({"mkdir", "-m", "0777", folder.string()});
  as_other_user({"sh", "-c", "printf '9223372036854775807\\n' > " + (folder / "signed-out-at").string()});

  EXPECT_EQ(promptly([&] { return read_signed_out_at(folder); }), 0);
  promptly([&] { write_signed_out_at(folder); });
  EXPECT_EQ(signin_test::read_file(folder / "signed-out-at"), "9223372036854775807\n");

  auto lock = promptly([&] { return acquire_device_lock(folder, 1000ms); });
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockFailKind::Failed);
  EXPECT_FALSE(fs::exists(folder / "device.lock"));
  EXPECT_EQ(mode_of(folder), 0777u);  // not ours to change
}

TEST_F(ForeignFolder, AFolderThatIsALinkIsRefusedAndItsTargetKeepsItsMode) {
  TempDir mine;
  const auto target = mine.path() / "documents";
  fs::create_directories(target);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  signin_test::write_file(target / "signed-out-at", "42\n");
  const auto link = at("velmo-signin-link");
  as_other_user({"ln", "-s", target.string(), link.string()});

  EXPECT_EQ(promptly([&] { return read_signed_out_at(link); }), 0);
  promptly([&] { write_signed_out_at(link); });
  EXPECT_EQ(signin_test::read_file(target / "signed-out-at"), "42\n");
  auto lock = promptly([&] { return acquire_device_lock(link, 1000ms); });
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockFailKind::Failed);
  EXPECT_FALSE(fs::exists(target / "device.lock"));
  EXPECT_EQ(mode_of(target), 0755u);

  // A link of the user's own is refused alike.
  const auto own_link = mine.path() / "signin";
  fs::create_directory_symlink(target, own_link);
  EXPECT_FALSE(promptly([&] { return acquire_device_lock(own_link, 0ms); }));
  EXPECT_EQ(mode_of(target), 0755u);
}

// A folder of the user's own that was once open to others may hold another user's marker:
// it reads 0 and stays while it is only read; once the folder is locked, and so closed to
// others, a write puts the user's own marker in its place.
TEST_F(ForeignFolder, AMarkerOfAnotherUserInTheUsersOwnFolderIsReplacedByTheUsersOwn) {
  const auto folder = at("velmo-signin-own");
  const auto marker = folder / "signed-out-at";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);  // loose, as an old build left it
  as_other_user({"sh", "-c", "printf '9223372036854775807\\n' > " + marker.string()});

  EXPECT_EQ(promptly([&] { return read_signed_out_at(folder); }), 0);
  EXPECT_EQ(owner_of(marker), 65534u);

  auto lock = promptly([&] { return acquire_device_lock(folder, 0ms); });
  ASSERT_TRUE(lock);
  EXPECT_EQ(mode_of(folder), 0700u);
  const std::int64_t before = now_ms();
  promptly([&] { write_signed_out_at(folder); });
  EXPECT_EQ(owner_of(marker), ::geteuid());
  const std::int64_t value = read_signed_out_at(folder);
  EXPECT_GE(value, before);
  EXPECT_LE(value, now_ms());
}

// What another user (or nobody) left at the two names in the user's own folder, each entry
// dated an hour ahead so that no age makes it stale. The script plants it at "$1"; "$VICTIM"
// is a file of the user's own that must stay as it is.
struct Leftover {
  const char* what;
  bool by_other;  // planted by uid 65534, else by the user
  const char* script;
  bool removable;
};
constexpr Leftover kLeftovers[] = {
    {"another user's file", true, "printf '5\\n' > \"$1\"", true},
    {"another user's link to the user's file", true, "ln -s \"$VICTIM\" \"$1\"", true},
    {"another user's empty folder", true, "mkdir \"$1\"", true},
    {"the user's own empty folder", false, "mkdir \"$1\"", true},
    {"a device", false, "mknod \"$1\" c 1 3", true},
    {"another user's folder that holds a file", true, "mkdir \"$1\" && touch \"$1/x\"", false},
};

class Leftovers : public ForeignFolder {
 protected:
  // A loose folder of the user's own with the leftover at name.
  fs::path plant(const Leftover& leftover, const char* name) {
    const auto folder = at(("velmo-signin-" + std::to_string(next_++)).c_str());
    fs::create_directories(folder);
    EXPECT_EQ(::chmod(folder.c_str(), 0777), 0);
    const auto path = folder / name;
    std::vector<std::string> argv{"env",        "VICTIM=" + victim().string(), "sh", "-c", leftover.script, "sh",
                                  path.string()};
    if (leftover.by_other) {
      as_other_user(argv);
    } else {
      EXPECT_EQ(signin_test::run_process({argv}).status, 0);
    }
    signin_test::set_mtime_from_now(path, 1h);
    return folder;
  }
  fs::path victim() const { return mine_.path() / "victim"; }
  void SetUp() override {
    ForeignFolder::SetUp();
    signin_test::write_file(victim(), "123\n");
  }

  TempDir mine_;
  int next_ = 0;
};

// At the lock's name, what is not a regular file of the user's own is nobody's lock: it is
// removed and the lock taken at once. What cannot be removed keeps it busy for the wait.
TEST_F(Leftovers, AtTheLocksNameAreNobodysLock) {
  for (const auto& leftover : kLeftovers) {
    SCOPED_TRACE(leftover.what);
    const auto folder = plant(leftover, "device.lock");
    const auto start = std::chrono::steady_clock::now();
    auto lock = promptly([&] { return acquire_device_lock(folder, leftover.removable ? 0ms : 300ms); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    if (leftover.removable) {
      ASSERT_TRUE(lock) << lock.error().text;
      EXPECT_EQ(owner_of(folder / "device.lock"), ::geteuid());
      EXPECT_EQ(signin_test::read_file(folder / "device.lock"), std::to_string(::getpid()) + "\n");
    } else {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().kind, LockFailKind::Busy);
      EXPECT_TRUE(fs::exists(folder / "device.lock" / "x"));
    }
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(signin_test::read_file(victim()), "123\n");
  }
}

// At the marker's name it is no marker: it reads 0 and stays while it is only read; a write
// under the lock removes it and writes the user's own marker, or, when it cannot be
// removed, ends without one.
TEST_F(Leftovers, AtTheMarkersNameAreNobodysMarker) {
  for (const auto& leftover : kLeftovers) {
    SCOPED_TRACE(leftover.what);
    const auto folder = plant(leftover, "signed-out-at");
    const auto marker = folder / "signed-out-at";
    const auto planted = fs::symlink_status(marker).type();
    EXPECT_EQ(promptly([&] { return read_signed_out_at(folder); }), 0);
    EXPECT_EQ(fs::symlink_status(marker).type(), planted);

    auto lock = promptly([&] { return acquire_device_lock(folder, 0ms); });
    ASSERT_TRUE(lock);
    const std::int64_t before = now_ms();
    promptly([&] { write_signed_out_at(folder); });
    const std::int64_t value = read_signed_out_at(folder);
    if (leftover.removable) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
      EXPECT_EQ(owner_of(marker), ::geteuid());
      EXPECT_GE(value, before);
      EXPECT_LE(value, now_ms());
    } else {
      EXPECT_TRUE(fs::exists(marker / "x"));
      EXPECT_EQ(value, 0);
    }
    EXPECT_EQ(signin_test::read_file(victim()), "123\n");
  }
}

TEST(SigninFolderFiles, FifosAtBothNamesNeverBlockAndAreNobodysFiles) {
  TempDir dir;
  const auto folder = dir.path() / "signin";
  fs::create_directories(folder);
  const auto marker = folder / "signed-out-at";
  const auto lock_path = folder / "device.lock";
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);

  EXPECT_EQ(promptly([&] { return read_signed_out_at(folder); }, {marker}), 0);
  EXPECT_TRUE(fs::is_fifo(marker));  // reading removes nothing
  promptly([&] { write_signed_out_at(folder); }, {marker});
  EXPECT_TRUE(fs::is_regular_file(marker));
  EXPECT_GT(read_signed_out_at(folder), 0);

  // A FIFO at the lock's name, however fresh, is nobody's lock: removed, the lock taken.
  ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0);
  auto lock = promptly([&] { return acquire_device_lock(folder, 0ms); }, {lock_path});
  ASSERT_TRUE(lock);
  EXPECT_EQ(signin_test::read_file(lock_path), std::to_string(::getpid()) + "\n");

  // Our lock replaced by a FIFO: the release leaves that alone, at once.
  fs::remove(lock_path);
  ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0);
  promptly([&] { release_device_lock(*lock); }, {lock_path});
  EXPECT_TRUE(fs::is_fifo(lock_path));
}

}  // namespace
}  // namespace shared_signin
