// Self-update: name cleaning, the Base64 reader against a plain reference, the percentage,
// the download file in a private TMPDIR (with the update folder's safety checks) and the
// installer starts through recording stand-ins.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>

#include "main/update.h"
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
  EXPECT_EQ(ready_installer(slot_).value(), path);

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

TEST_F(UpdateDownload, AFolderAnotherUserCouldHavePlantedGivesWayToAFreshOne) {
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
  std::set<std::filesystem::path> used;
  for (std::size_t i = 0; i < std::size(plants); ++i) {
    SCOPED_TRACE(i);
    plants[i]();
    const std::filesystem::path path = begin("x.deb");
    const std::filesystem::path fresh = path.parent_path();
    EXPECT_EQ(fresh.parent_path(), tmp_.path());
    EXPECT_TRUE(fresh.filename().string().starts_with("velmo-update-")) << fresh;
    EXPECT_EQ(fresh.filename().string().size(), std::string("velmo-update-XXXXXX").size()) << fresh;
    EXPECT_TRUE(used.insert(fresh).second) << "a fresh folder for each begin";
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
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(UpdateDownload, OwnFolderWithLooseModeIsRepaired) {
  std::filesystem::create_directory(folder());
  for (mode_t mode : {0777, 0770, 0702, 0755}) {
    ASSERT_EQ(::chmod(folder().c_str(), mode), 0);
    EXPECT_EQ(begin("x.deb"), (folder() / "x.deb").string()) << std::oct << mode;
    struct stat st {};
    ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << mode;
  }
}

TEST_F(UpdateDownload, RefusesALinkUnderTheInstallersName) {
  const std::filesystem::path victim = tmp_.path() / "victim";
  test::write_file(victim, "precious", false);
  std::filesystem::create_directory(folder());
  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
  // Neither followed nor truncated.
  std::filesystem::create_symlink(victim, folder() / "x.deb");
  auto planted = velmo_update_begin(slot_, "x.deb", 0);
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(test::read_file(victim), "precious");
  EXPECT_FALSE(slot_.fields->path.has_value()) << "a refused begin leaves the slot alone";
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
  for (int i = 0; i < 500 && test::read_file(record).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_file(record), "0:\n");
}

TEST_F(InstallerStart, ExeGetsTheSilentUpdateArgumentsAndStartFailuresAreReported) {
  const std::filesystem::path record = tmp_.path() / "ran";
  const std::string body = "#!/bin/sh\necho \"$#:$*\" > '" + record.string() + "'\n";
  const std::string path = begin("setup.exe");
  chunk(encode(body));
  // Not executable yet: the start fails with the system's text.
  auto refused = launch_installer(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  ASSERT_TRUE(launch_installer(path).ok());
  for (int i = 0; i < 500 && test::read_file(record).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_file(record), "3:/S /UPDATE /R\n");
}

}  // namespace
}  // namespace velmo
