#include "platform/fd.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using velmo::test::TempDir;

bool same_folder(int fd, const fs::path& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && platform::same_file(a, b);
}

// Every way of writing the name judges the same folder: the last name is never followed as
// a link, also when the path ends in "/" or "/." (where O_NOFOLLOW alone does nothing).
TEST(OwnFolder, NoPathFormFollowsALinkAtTheLastName) {
  auto dir = TempDir::make();
  ASSERT_TRUE(dir.ok());
  const fs::path own = dir->path() / "own";
  fs::create_directory(own);
  fs::create_directory_symlink(own, dir->path() / "link");
  const fs::path foreign = dir->path() / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);

  for (const char* form : {"", "/", "/.", "//", "/./", "/./."}) {
    SCOPED_TRACE(form);
    const auto own_form = own.string() + form;
    auto opened = platform::open_own_folder(own_form.c_str());
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE(same_folder(opened->get(), own));

    const auto link_form = (dir->path() / "link").string() + form;
    auto refused = platform::open_own_folder(link_form.c_str());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "not a folder of this user");
    const auto foreign_form = foreign.string() + form;
    EXPECT_FALSE(platform::open_own_folder(foreign_form.c_str()).ok());
  }
  EXPECT_FALSE(platform::open_own_folder((dir->path() / "missing").c_str()).ok());
}

// As uid 65534 (root would pass every permission check): the user's own folder without its
// read bit is still judged, and its mode set and opened through the descriptor.
TEST(OwnFolder, AFolderWithoutItsReadBitIsJudgedAndRepaired) {
  auto dir = TempDir::make();
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(::chmod(dir->path().c_str(), 01777), 0);
  for (mode_t mode : {0300, 0100, 0000}) {
    SCOPED_TRACE(mode);
    const fs::path folder = dir->path() / ("f" + std::to_string(mode));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), mode) != 0) ::_exit(11);
      auto judged = platform::open_own_folder(folder.c_str());
      if (!judged.ok()) ::_exit(12);
      auto opened = platform::set_mode_and_open(*judged, 0700);
      if (!opened.ok()) ::_exit(13);
      struct stat st {};
      if (::fstat(opened->get(), &st) != 0 || (st.st_mode & 07777) != 0700) ::_exit(14);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
