// Self-update: name cleaning, the Base64 reader against a plain reference, the percentage,
// the download file in a private TMPDIR (with the update folder's safety checks, also
// against what another local user plants) and the installer starts through recording
// stand-ins.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>

#include "main/update.h"
#include "other_user.h"
#include "support_processes.h"

namespace velmo {
namespace {

// ---- installer_file_name -----------------------------------------------------------------

TEST(InstallerFileName, CleansLikeTheDownloadFolderNeeds) {
  const std::string kept128 = std::string(124, 'a') + ".deb";
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {
      {"C:\\Downloads\\Setup 1.2.EXE", "Setup1.2.EXE"},
      {"../../x.deb", "x.deb"},
      {"x.deb.", "x.deb"},
      {"...deb", "deb"},
      {"a/", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
      {"....", std::nullopt},
      {"\xC3\xB1"
       "and\xC3\xBA.AppImage",
       "and.AppImage"},
      {kept128, kept128},
      {"a" + kept128, std::nullopt},
      {"!" + kept128 + "!!", kept128},     // dropped characters do not count
      {"..." + kept128 + "...", kept128},  // nor trimmed dots
      {"dir\\sub/..\\evil .deb", "evil.deb"},
      {"-rf.deb", "-rf.deb"},
      {std::string("a\0b.deb", 7), "ab.deb"},
      {"x.deb\n/\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(installer_file_name(c.input), c.expected) << c.input;
}

// ---- base64_decode_chunk -------------------------------------------------------------------

// The rules, one character at a time, with no tables.
std::optional<std::string> reference_decode(std::string_view data) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    else if (c == '=') break;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::string> decode(std::string_view data) {
  auto r = base64_decode_chunk(data);
  if (!r) {
    EXPECT_EQ(r.error(), "bad base64");
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(r->data.get()), r->size);
}

std::string encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t w =
        (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(w >> s) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t w = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) w |= std::uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(w >> 18) & 63]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out += rest == 2 ? std::string(1, kAlphabet[(w >> 6) & 63]) + "=" : "==";
  }
  return out;
}

// The working directory changed for the holder's scope, then put back.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& dir)
      : saved_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
  ~ScopedWorkingDirectory() { EXPECT_EQ(::fchdir(saved_.get()), 0); }

 private:
  platform::UniqueFd saved_;
};

// The text a started installer writes to its marker file, waiting (at most 5 s) for it.
std::string wait_for_text(const std::filesystem::path& marker) {
  for (int i = 0; i < 500 && test::read_file(marker).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return test::read_file(marker);
}

TEST(Base64DecodeChunk, EdgeCases) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {
      {"QQ==", "A"},
      {"QQ", "A"},
      {"Q", ""},
      {"QUJD\nREVG", "ABCDEF"},
      {"QQ==!!!", "A"},
      {"QQ-_", std::nullopt},
      {"", ""},
      {"=", ""},
      {"=QUJD", ""},
      {"QUJD=REVG", "ABC"},
      {" \t\r\nQ U\tJ\rD \n", "ABC"},
      {"QUI", "AB"},
      {"QUJDRA", "ABCD"},
      {"QUJDREVGR0g=", "ABCDEFGH"},
      {"QUJDREVGR0hJ", "ABCDEFGHI"},
      {"QUJDREVGR0hJ\x01", std::nullopt},
      {"QUJDREVGR0hJSktM\xC3\xA9", std::nullopt},  // a non-ASCII character after whole groups
      {"////", "\xFF\xFF\xFF"},
      {"++++", "\xFB\xEF\xBE"},
      {"AAAA", std::string(3, '\0')},
      {"QR==", "A"},                     // left-over bits are dropped unchecked
      {"QUJDREVG\vR0hJ", std::nullopt},  // vertical tab is no white space here
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.input), c.expected) << c.input;
}

TEST(Base64DecodeChunk, EveryByteValueAtEveryGroupPosition) {
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    for (std::size_t pos = 0; pos <= 12; ++pos) {
      std::string input = "QUJDREVGR0hJ";
      input.insert(pos, 1, byte);
      EXPECT_EQ(decode(input), reference_decode(input)) << "byte " << b << " at " << pos;
    }
  }
}

TEST(Base64DecodeChunk, AgreesWithReferenceOnRandomChunks) {
  std::mt19937 rng(20240601);
  const std::string noise = " \t\r\n=-_!\x80\xFF";
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(rng() % 300, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string text = encode(bytes);
    ASSERT_EQ(decode(text), bytes);
    // Sprinkle some noise in (white space mostly): both readers must agree on every input.
    const int inserts = static_cast<int>(rng() % 4);
    for (int i = 0; i < inserts; ++i) {
      const char c = rng() % 4 == 0 ? noise[rng() % noise.size()] : noise[rng() % 4];
      text.insert(text.begin() + static_cast<long>(rng() % (text.size() + 1)), c);
    }
    ASSERT_EQ(decode(text), reference_decode(text)) << text;
  }
}

// ---- update_percent ------------------------------------------------------------------------

TEST(UpdatePercent, Edges) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t received, total;
    std::int32_t expected;
  } cases[] = {
      {0, 0, -1},      {5, 0, -1},      {0, 200, 0},       {1, 200, 1},  {199, 200, 100},
      {200, 200, 100}, {250, 200, 100}, {300, 600, 50},    {1, 3, 33},   {2, 3, 67},
      {kMax, 1, 100},  {1, kMax, 0},    {kMax, kMax, 100}, {5, 1000, 1}, {4, 1000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_percent(c.received, c.total), c.expected) << c.received << "/" << c.total;
  }
}

// ---- the download file -----------------------------------------------------------------------

class UpdateDownload : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return tmp_.path() / "velmo-update"; }

  std::string begin(std::string_view name, std::uint64_t total = 0) {
    auto path = velmo_update_begin(slot_, name, total);
    EXPECT_TRUE(path.ok()) << path.error();
    return path.ok() ? *path : std::string();
  }
  std::uint64_t chunk(std::string_view data) {
    auto progress = append_update_chunk(slot_, data);
    EXPECT_TRUE(progress.ok()) << progress.error();
    return progress.ok() ? progress->received : 0;
  }
  std::string error_of_chunk(std::string_view data) {
    auto progress = append_update_chunk(slot_, data);
    return progress.ok() ? std::string("(ok)") : progress.error();
  }
  std::string error_of_ready() {
    auto ready = ready_installer(slot_);
    return ready.ok() ? std::string("(ok)") : ready.error();
  }
  // The private folders beside the fixed name.
  std::vector<std::filesystem::path> private_folders() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder().parent_path()))
      if (entry.path().filename().string().starts_with("velmo-update-")) found.push_back(entry.path());
    return found;
  }

  test::TempDir tmp_ = test::TempDir::make("velmo-update-test").value();
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  UpdateSlot slot_;
};

TEST_F(UpdateDownload, BeginMakesAPrivateFolderAndAnEmptyFile) {
  const std::string path = begin("C:\\Downloads\\Setup 1.2.EXE", 600);
  EXPECT_EQ(path, (folder() / "Setup1.2.EXE").string());
  struct stat st {};
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(slot_.fields->total, 600u);
  EXPECT_EQ(slot_.fields->received, 0u);

  // Kinds are tried on the lower-cased name; the name keeps its case.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"x.msi", ""},
      {"Y.AppImage", ""},
      {"z.DEB", ""},
      {"...deb", "unsupported installer kind"},
      {"x.zip", "unsupported installer kind"},
      {"x.deb.sh", "unsupported installer kind"},
      {"a/", "bad installer name"},
      {std::string(129, 'b') + ".deb", "bad installer name"},
  };
  for (const auto& c : cases) {
    auto r = velmo_update_begin(slot_, c.name, 0);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << c.name;
  }
}

TEST_F(UpdateDownload, ChunksAppendCountAndReportProgress) {
  const std::string path = begin("app.deb", 6);
  auto first = append_update_chunk(slot_, "QUJD");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->received, 3u);
  EXPECT_EQ(first->total, 6u);
  EXPECT_EQ(first->percent, 50);
  EXPECT_EQ(chunk(""), 3u) << "an empty chunk appends nothing";
  EXPECT_EQ(error_of_chunk("QQ-_"), "bad base64");
  EXPECT_EQ(chunk("REVG"), 6u);
  EXPECT_EQ(test::read_file(path), "ABCDEF");
  EXPECT_EQ(error_of_ready(), "(ok)");
  EXPECT_EQ(chunk("Rw=="), 7u) << "chunks beyond the total still count";
  EXPECT_EQ(error_of_ready(), "size mismatch");
}

TEST_F(UpdateDownload, NoDownloadBeforeBegin) {
  EXPECT_EQ(error_of_chunk("QQ=="), "no download in progress");
  EXPECT_EQ(error_of_chunk("!!"), "bad base64") << "decoding comes first";
  EXPECT_EQ(error_of_ready(), "no download in progress");
}

TEST_F(UpdateDownload, ReadyNeedsTheSameCompleteFile) {
  const std::string path = begin("app.deb");
  EXPECT_EQ(error_of_ready(), "incomplete download") << "empty file";
  chunk("QUJD");
  EXPECT_EQ(error_of_ready(), "(ok)") << "total 0 and a complete file";
  EXPECT_EQ(ready_installer(slot_).value().path, path);

  test::write_file(path, "ABCD", false);  // changed on disk after the last chunk
  EXPECT_EQ(error_of_ready(), "incomplete download");

  // Same size, but another file in its place.
  std::filesystem::rename(path, path + ".old");
  test::write_file(path, "ABC", false);
  EXPECT_EQ(error_of_ready(), "incomplete download");

  // A symbolic link in its place, pointing at a file of the right size.
  std::filesystem::remove(path);
  test::write_file(tmp_.path() / "other", "ABC", false);
  std::filesystem::create_symlink(tmp_.path() / "other", path);
  EXPECT_EQ(error_of_ready(), "incomplete download");
  EXPECT_NE(error_of_chunk("QQ=="), "(ok)") << "no append through the link";
  EXPECT_EQ(test::read_file(tmp_.path() / "other"), "ABC");

  std::filesystem::remove(path);
  EXPECT_EQ(error_of_ready(), "incomplete download") << "missing";
  EXPECT_EQ(error_of_chunk("QQ=="), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(path)) << "a chunk never makes the file";
}

TEST_F(UpdateDownload, NewBeginStartsOverAndKeepsTheOldFile) {
  const std::string old_path = begin("one.deb");
  chunk("QUJD");
  const std::string new_path = begin("two.deb", 3);
  chunk("REVG");
  EXPECT_EQ(test::read_file(old_path), "ABC");
  EXPECT_EQ(test::read_file(new_path), "DEF");
  EXPECT_EQ(slot_.fields->received, 3u);
  begin("two.deb");
  EXPECT_EQ(test::read_file(new_path), "") << "begin truncates";
}

TEST_F(UpdateDownload, AFolderAnotherUserCouldHavePlantedGivesWayToAPrivateOne) {
  const std::filesystem::path elsewhere = tmp_.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  // What may stand at the fixed name; each makes begin use a fresh private folder.
  const std::function<void()> plants[] = {
      [&] { std::filesystem::create_directory_symlink(elsewhere, folder()); },
      [&] {
        std::filesystem::create_directory(folder());
        ASSERT_EQ(::chown(folder().c_str(), 4242, 4242), 0) << "the tests run as root";
      },
      [&] { test::write_file(folder(), "", false); },
  };
  std::set<std::filesystem::path> used;  // one private folder serves the process
  for (std::size_t i = 0; i < std::size(plants); ++i) {
    SCOPED_TRACE(i);
    plants[i]();
    const std::filesystem::path path = begin("x.deb");
    const std::filesystem::path fresh = path.parent_path();
    EXPECT_EQ(fresh.parent_path(), tmp_.path());
    EXPECT_TRUE(fresh.filename().string().starts_with("velmo-update-")) << fresh;
    EXPECT_EQ(fresh.filename().string().size(), std::string("velmo-update-XXXXXX").size()) << fresh;
    used.insert(fresh);
    struct stat st {};
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(chunk("QQ=="), 1u);
    EXPECT_EQ(test::read_file(path), "A");
    EXPECT_EQ(error_of_ready(), "(ok)");
    std::filesystem::remove(folder());
  }
  EXPECT_EQ(used.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// While "velmo-update" is another user's, one private folder serves every begin; a begin
// replaces the download of its name there. One removed meanwhile is made anew.
TEST_F(UpdateDownload, OnePrivateFolderServesEveryBegin) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 01777), 0);
  test::as_other_user({"mkdir", "-m", "0700", folder().string()});
  for (int i = 0; i < 200; ++i) begin(i % 2 == 0 ? "a.deb" : "b.deb");
  const auto made = private_folders();
  ASSERT_EQ(made.size(), 1u);
  std::set<std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator(made[0])) held.insert(entry.path().filename());
  EXPECT_EQ(held, (std::set<std::string>{"a.deb", "b.deb"}));

  std::filesystem::remove_all(made[0]);
  const std::filesystem::path path = begin("a.deb");
  EXPECT_EQ(private_folders(), std::vector<std::filesystem::path>{path.parent_path()});
  EXPECT_EQ(chunk("QQ=="), 1u);
  EXPECT_EQ(test::read_file(path), "A");
}

// A begin that fails after it made a private folder takes the folder away again: with the
// number of descriptors limited, each limit lets begin come a step further, until it works.
TEST_F(UpdateDownload, AFailedBeginLeavesNoPrivateFolder) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 01777), 0);
  test::as_other_user({"mkdir", "-m", "0700", folder().string()});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  bool done = false;
  for (rlim_t limit = 1; limit <= 64 && !done; ++limit) {
    const rlimit small{limit, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    auto begun = velmo_update_begin(slot_, "x.deb", 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    done = begun.ok();
    if (!done) {
      EXPECT_EQ(private_folders().size(), 0u) << "limit " << limit << ": " << begun.error();
    }
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(private_folders().size(), 1u);
}

// In the user's own folder that was once open to everyone, another user may have put
// anything at the installer's name. Each begin ends promptly with a new empty file of the
// user's own, and nothing planted receives the download.
TEST_F(UpdateDownload, WhatStandsAtTheInstallersNameGivesWayToANewFile) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 01777), 0);
  const std::filesystem::path theirs = tmp_.path() / "theirs", victim = tmp_.path() / "victim";
  test::as_other_user({"sh", "-c", "umask 0 && printf theirs > '" + theirs.string() + "'"});
  test::write_file(victim, "precious", false);
  const std::filesystem::path at = folder() / "x.deb";
  struct Plant {
    const char* what;
    std::vector<std::string> argv;
  } plants[] = {
      {"a FIFO", {"mkfifo", "-m", "0666", at.string()}},
      {"a file anyone may write", {"sh", "-c", "umask 0 && : > '" + at.string() + "'"}},
      {"a link", {"ln", "-s", victim.string(), at.string()}},
      {"a hard link to their file", {"ln", theirs.string(), at.string()}},
  };
  std::filesystem::create_directory(folder());
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    std::filesystem::remove(at);
    ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);  // loose, as an old build left it
    test::as_other_user(plant.argv);
    auto path = test::promptly([&] { return velmo_update_begin(slot_, "x.deb", 0); }, {at});
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, at.string());
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(chunk("QQ=="), 1u);
    EXPECT_EQ(test::read_file(at), "A");
    ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  EXPECT_EQ(test::read_file(theirs), "theirs");
  EXPECT_EQ(test::read_file(victim), "precious");

  // A folder there cannot be the download.
  std::filesystem::remove(at);
  std::filesystem::create_directory(at);
  auto refused = velmo_update_begin(slot_, "x.deb", 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
}

TEST_F(UpdateDownload, SameSizeFileWrittenAfterTheDownloadWasDeletedIsIncomplete) {
  const std::string path = begin("app.deb");
  chunk("QUJD");
  // Without the old file kept, the file system is free to give the new one its inode number.
  std::filesystem::remove(path);
  test::write_file(path, "XYZ", false);
  EXPECT_EQ(error_of_ready(), "incomplete download");
  EXPECT_EQ(error_of_chunk("QQ=="), "installer file was replaced");
  EXPECT_EQ(test::read_file(path), "XYZ");
}

// A chunk opens the download by its name in the held folder: a FIFO there (the folder is
// the user's own, so put there by the user's own processes) must not hold the UI thread.
TEST_F(UpdateDownload, AFifoAtTheDownloadsNameFailsAChunkAtOnce) {
  const std::filesystem::path path = begin("app.deb");
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::string error = test::promptly([&] { return error_of_chunk("QQ=="); }, {path});
  EXPECT_NE(error, "(ok)");
  EXPECT_TRUE(std::filesystem::is_fifo(path));
}

TEST_F(UpdateDownload, FailedChunkWriteKeepsTheBytesWrittenAndLeavesReceived) {
  const std::string path = begin("app.deb");
  EXPECT_EQ(chunk("QUJD"), 3u);
  // A file-size limit of 5 bytes: two bytes of the next three get written, then it fails.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const rlimit small{5, old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string failed = error_of_chunk("REVG");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &saved, nullptr), 0);
  EXPECT_EQ(failed, "File too large (os error 27)");
  EXPECT_EQ(test::read_file(path), "ABCDE");
  EXPECT_EQ(slot_.fields->received, 3u);
  EXPECT_EQ(error_of_ready(), "incomplete download");
}

// ---- starting installers -------------------------------------------------------------------

class InstallerStart : public UpdateDownload {
 protected:
  test::StandInPath path_;
};

TEST_F(InstallerStart, DebGoesToXdgOpenWithItsFullPath) {
  auto& log = path_.record("xdg-open");
  const std::string path = begin("app.deb");
  chunk("QUJD");
  ASSERT_TRUE(launch_installer(*ready_installer(slot_)).ok());
  EXPECT_EQ(log.wait_for(1), (std::vector<std::vector<std::string>>{{path}}));
}

TEST_F(InstallerStart, AppImageIsMadeExecutableAndRunBare) {
  const std::filesystem::path record = tmp_.path() / "ran";
  const std::string body = "#!/bin/sh\necho \"$#:$*\" > '" + record.string() + "'\n";
  const std::string path = begin("Tool.AppImage", body.size());
  ASSERT_EQ(chunk(encode(body)), body.size());
  ASSERT_TRUE(launch_installer(*ready_installer(slot_)).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(wait_for_text(record), "0:\n");
}

TEST_F(InstallerStart, ExeGetsTheSilentUpdateArgumentsAndStartFailuresAreReported) {
  const std::filesystem::path record = tmp_.path() / "ran";
  const std::string body = "#!/bin/sh\necho \"$#:$*\" > '" + record.string() + "'\n";
  const std::string path = begin("setup.exe");
  chunk(encode(body));
  // Not executable yet: the start fails with the system's text.
  auto refused = launch_installer(*ready_installer(slot_));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to start installer: Permission denied (os error 13)");
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  ASSERT_TRUE(launch_installer(*ready_installer(slot_)).ok());
  EXPECT_EQ(wait_for_text(record), "3:/S /UPDATE /R\n");
}

// Where the temporary directory lets others rename entries (no sticky bit), another user
// renames the update folder away after the download and puts their own folder and program
// under the same names: what starts is still the file that was checked.
TEST_F(InstallerStart, RunsTheCheckedFileWhateverItsNameLeadsToNow) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  const std::filesystem::path loose = tmp_.path() / "loose";
  std::filesystem::create_directory(loose);
  ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
  const test::ScopedEnv tmpdir("TMPDIR", loose.string());
  const std::filesystem::path ours = tmp_.path() / "ours", theirs = loose / "theirs";
  const std::string body = "#!/bin/sh\necho \"$#:$*\" > '" + ours.string() + "'\n";
  struct Case {
    std::string name, ran;
  } cases[] = {{"Tool.AppImage", "0:\n"}, {"setup.exe", "3:/S /UPDATE /R\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = begin(c.name);
    ASSERT_EQ(chunk(encode(body)), body.size());
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    const std::string folder = path.parent_path().string(), planted = folder + "/" + c.name;
    test::as_other_user({"sh", "-c",
                         "mv '" + folder + "' '" + folder + ".old' && mkdir '" + folder + "' && printf '#!/bin/sh\\n" +
                             "echo theirs > " + theirs.string() + "\\n' > '" + planted + "' && chmod 755 '" + planted +
                             "'"});
    ASSERT_TRUE(launch_installer(*ready_installer(slot_)).ok());
    EXPECT_EQ(wait_for_text(ours), c.ran);
    EXPECT_FALSE(std::filesystem::exists(theirs));
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
  }
}

// xdg-open, and the program it hands the path to, open the file by name later: the path is
// handed over only while no other user can rename or replace anything on it, and only
// while it still leads to the file that was checked.
TEST_F(InstallerStart, XdgOpenGetsOnlyAPathThatKeepsLeadingToTheCheckedFile) {
  auto& log = path_.record("xdg-open");
  const auto made = [&](const char* name, mode_t mode) {
    const std::filesystem::path dir = tmp_.path() / name;
    std::filesystem::create_directory(dir);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    return dir;
  };
  const auto changeable = "Failed to start installer: other users can change the installer's path";
  struct Case {
    std::string what;
    std::function<std::filesystem::path()> temp;              // makes TMPDIR
    std::function<void(const std::filesystem::path&)> after;  // done to the download
    std::string error;                                        // none: handed over
  } cases[] = {
      {"a folder open to all with the sticky bit", [&] { return made("sticky", 01777); }, nullptr, ""},
      {"a folder open to all without it", [&] { return made("loose", 0777); }, nullptr, changeable},
      {"another user's folder",
       [&] {
         const auto dir = made("theirs", 0755);
         EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         return dir;
       },
       nullptr, changeable},
      {"a link on the path",
       [&] {
         std::filesystem::create_directory_symlink(made("linked", 01777), tmp_.path() / "link");
         return tmp_.path() / "link";
       },
       nullptr, "Failed to start installer: a symbolic link is on the installer's path"},
      {"the name now leads to another file", [&] { return made("moved", 01777); },
       [&](const std::filesystem::path& download) {
         const auto folder = download.parent_path();
         std::filesystem::rename(folder, folder.string() + ".old");
         std::filesystem::create_directory(folder);
         test::write_file(download, "ABC", false);
       },
       "incomplete download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::ScopedEnv tmpdir("TMPDIR", c.temp().string());
    const std::filesystem::path path = begin("app.deb");
    ASSERT_EQ(chunk("QUJD"), 3u);
    if (c.after) c.after(path);
    log.clear();
    auto handed = launch_installer(*ready_installer(slot_));
    EXPECT_EQ(handed.ok() ? std::string() : handed.error(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(log.wait_for(1), (std::vector<std::vector<std::string>>{{path}}));
    } else {
      EXPECT_EQ(log.calls(), (std::vector<std::vector<std::string>>{}));
    }
  }
}

// TMPDIR set but empty: the update folder is "velmo-update" in the working directory, and
// the relative path is handed over, judged from the working directory up to "/" and down.
TEST_F(InstallerStart, AnEmptyTmpdirHandsTheRelativePathOver) {
  auto& log = path_.record("xdg-open");
  const test::ScopedEnv empty("TMPDIR", "");
  const std::filesystem::path loose = tmp_.path() / "loose", work = loose / "work";
  std::filesystem::create_directories(work);
  for (mode_t mode : {0755, 0777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(loose.c_str(), mode), 0);
    const ScopedWorkingDirectory here(work);
    EXPECT_EQ(begin("app.deb"), "velmo-update/app.deb");
    EXPECT_EQ(chunk("QUJD"), 3u);
    EXPECT_EQ(test::read_file(work / "velmo-update" / "app.deb"), "ABC");
    log.clear();
    auto handed = launch_installer(*ready_installer(slot_));
    if (mode == 0755) {
      ASSERT_TRUE(handed.ok()) << handed.error();
      EXPECT_EQ(log.wait_for(1), (std::vector<std::vector<std::string>>{{"velmo-update/app.deb"}}));
    } else {
      ASSERT_FALSE(handed.ok());
      EXPECT_EQ(handed.error(), "Failed to start installer: other users can change the installer's path");
    }
  }
}

}  // namespace
}  // namespace velmo
