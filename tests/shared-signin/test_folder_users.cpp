// The sign-in folder planted by another local user (uid 65534 through setpriv, in a sticky
// world-writable folder of the test's own), and files at the folder's two names that are no
// regular files. Every case must end promptly: the faults looked for are hangs on a FIFO and
// writes into a folder that is not ours.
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
using signin_test::TempDir;

using velmo::test::as_other_user;
using velmo::test::promptly;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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

TEST_F(ForeignFolder, AMarkerOfAnotherUserInTheUsersOwnFolderIsNotTheUsers) {
  const auto folder = at("velmo-signin-own");
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);  // loose, as an old build left it
  as_other_user({"sh", "-c", "printf '9223372036854775807\\n' > " + (folder / "signed-out-at").string()});

  EXPECT_EQ(promptly([&] { return read_signed_out_at(folder); }), 0);
  promptly([&] { write_signed_out_at(folder); });
  EXPECT_EQ(signin_test::read_file(folder / "signed-out-at"), "9223372036854775807\n");

  // The user's own folder with loose bits is fine: locked, and closed to others.
  auto lock = promptly([&] { return acquire_device_lock(folder, 0ms); });
  ASSERT_TRUE(lock);
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(SigninFolderFiles, FifosAtBothNamesNeverBlock) {
  TempDir dir;
  const auto folder = dir.path() / "signin";
  fs::create_directories(folder);
  const auto marker = folder / "signed-out-at";
  const auto lock_path = folder / "device.lock";
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);

  EXPECT_EQ(promptly([&] { return read_signed_out_at(folder); }, {marker}), 0);
  promptly([&] { write_signed_out_at(folder); }, {marker});
  EXPECT_TRUE(fs::is_fifo(marker));

  // A fresh FIFO at the lock's name is somebody's lock: busy after the wait.
  ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto busy = promptly([&] { return acquire_device_lock(folder, 300ms); }, {lock_path});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, LockFailKind::Busy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  fs::remove(lock_path);

  // Our lock replaced by a FIFO: the release leaves that alone, at once.
  auto lock = acquire_device_lock(folder, 0ms);
  ASSERT_TRUE(lock);
  fs::remove(lock_path);
  ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0);
  promptly([&] { release_device_lock(*lock); }, {lock_path});
  EXPECT_TRUE(fs::is_fifo(lock_path));
}

TEST(SigninFolderFiles, AFolderAtTheMarkersNameIsNoMarker) {
  TempDir dir;
  fs::create_directories(dir.path() / "signed-out-at");
  EXPECT_EQ(read_signed_out_at(dir.path()), 0);
  write_signed_out_at(dir.path());
  EXPECT_TRUE(fs::is_directory(dir.path() / "signed-out-at"));
}

}  // namespace
}  // namespace shared_signin
