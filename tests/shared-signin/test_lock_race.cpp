// Fifty processes racing for device.lock, released at the same moment, over a free folder
// and over a stale lock left by a holder that died: no two ever hold it together, and every
// round of every process gets its turn. The racers are this test binary itself, started
// again with VELMO_LOCK_RACER set, which runs the racer loop in place of the test.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared_signin/folder.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using signin_test::ProcessSpec;
using signin_test::RunningProcess;
using signin_test::TempDir;

constexpr int kRacers = 50;
constexpr int kRounds = 4;

enum RacerExit { kDone = 0, kOverlap = 3, kNoLock = 4, kNoStart = 5 };

// One racer: says it is ready, waits for the start file, then takes the lock kRounds times.
// Inside, it makes the "inside" file exclusively (a second holder finds it there) and adds
// one byte to the count file.
int race(const std::filesystem::path& folder) {
  std::printf("racer ready\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(folder.parent_path() / "go")) {
    if (std::chrono::steady_clock::now() > deadline) return kNoStart;
    std::this_thread::sleep_for(100us);
  }
  const auto inside = folder.parent_path() / "inside";
  const auto count = folder.parent_path() / "count";
  for (int i = 0; i < kRounds; ++i) {
    auto lock = shared_signin::acquire_device_lock(folder, 20s);
    if (!lock) return kNoLock;
    const int fd = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return kOverlap;
    ::close(fd);
    const int log = ::open(count.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
      (void)!::write(log, "x", 1);
      ::close(log);
    }
    std::this_thread::sleep_for(1ms);
    ::unlink(inside.c_str());
    release_device_lock(*lock);
  }
  return kDone;
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct RaceCase {
  const char* name;
  bool stale_lock;  // a lock file 25 s old is there when the racers start
};

class DeviceLockRace : public testing::TestWithParam<RaceCase> {};

TEST_P(DeviceLockRace, FiftyProcessesNeverHoldItTogether) {
  if (const char* racer = std::getenv("VELMO_LOCK_RACER")) std::_Exit(race(racer));

  TempDir dir;
  const auto folder = dir.path() / "signin";
  if (GetParam().stale_lock) {
    std::filesystem::create_directories(folder);
    signin_test::write_file(folder / "device.lock", "999999\n");
    signin_test::set_mtime_from_now(folder / "device.lock", -25s);
  }
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name();
  std::vector<std::unique_ptr<RunningProcess>> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.push_back(std::make_unique<RunningProcess>(ProcessSpec{
        {self_path(), filter, "--gtest_also_run_disabled_tests"}, {{"VELMO_LOCK_RACER", folder.string()}}, {}, 120s}));
  }
  // Released together once every racer runs, so that they meet at the lock.
  for (auto& racer : racers) {
    std::optional<std::string> line;
    while ((line = racer->next_line(60s)) && *line != "racer ready") {
    }
    ASSERT_TRUE(line) << "a racer did not start";
  }
  signin_test::write_file(dir.path() / "go", "");

  for (auto& racer : racers) {
    const auto result = racer->finish(120s);
    EXPECT_EQ(result.status, kDone) << "3: two holders at once, 4: no lock within 20 s, 5: never started\n"
                                    << result.err;
  }
  EXPECT_EQ(signin_test::read_file(dir.path() / "count").size(), std::size_t{kRacers * kRounds});
  EXPECT_FALSE(std::filesystem::exists(folder / "device.lock"));
}

std::string case_name(const testing::TestParamInfo<RaceCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Folders, DeviceLockRace, testing::Values(RaceCase{"free", false}), case_name);

// Racers that meet at a stale lock: one removes it and makes its own; none may then remove
// that fresh lock as the stale file it had judged.
INSTANTIATE_TEST_SUITE_P(StaleTakeover, DeviceLockRace, testing::Values(RaceCase{"stale_lock", true}), case_name);

}  // namespace
