// Process-level tests: the device lock between real processes, and the command-line
// sign-in modes as a user runs them, through a small driver and through the shell's own
// binary. The modes use the build's own secret-store entry in the test bed's keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "other_user.h"
#include "shared_signin/folder.h"
#include "support.h"
#include "velmo/build_config.h"

namespace {

using namespace std::chrono_literals;
using platform::json::Json;
using signin_test::ProcessResult;
using signin_test::ProcessSpec;
using signin_test::RunningProcess;
using signin_test::TempDir;

const std::string kHelper = SIGNIN_TEST_HELPER;
const std::string kShell = VELMO_SHELL_BINARY;
const std::string kService(velmo::config::signin_store_service);
const std::string kToken = "cli-refresh-token-9f8e7d6c5b4a";
const std::string kRecord = R"({"v":1,"user_id":"cli-user","refresh_token":")" + kToken + R"(","updated_at":1})";

// --- The device lock between processes ---

TEST(DeviceLockAcrossProcesses, RacingHoldersNeverOverlap) {
  TempDir dir;
  const auto folder = (dir.path() / "signin").string();
  std::vector<std::unique_ptr<RunningProcess>> racers;
  for (int i = 0; i < 6; ++i) {
    racers.push_back(std::make_unique<RunningProcess>(ProcessSpec{{kHelper, "race", folder, "25"}}));
  }
  for (auto& racer : racers) {
    auto r = racer->finish(60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "done\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "signin" / "device.lock"));
}

TEST(DeviceLockAcrossProcesses, BusyWhileAnotherProcessHoldsItThenFree) {
  TempDir dir;
  const auto folder = dir.path() / "signin";
  RunningProcess holder({{kHelper, "hold", folder.string(), "0", "1500"}});
  ASSERT_EQ(holder.next_line(10s), "acquired");
  auto busy = shared_signin::acquire_device_lock(folder, 200ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, shared_signin::LockFailKind::Busy);
  // The holder releases after 1.5 s, well within this wait.
  auto taken = shared_signin::acquire_device_lock(folder, 5000ms);
  EXPECT_TRUE(taken);
  EXPECT_EQ(holder.finish(10s).status, 0);
}

TEST(DeviceLockAcrossProcesses, OverstayingHolderDoesNotRemoveTheNewLock) {
  TempDir dir;
  const auto folder = dir.path() / "signin";
  RunningProcess holder({{kHelper, "hold", folder.string(), "0", "1000"}});
  ASSERT_EQ(holder.next_line(10s), "acquired");
  signin_test::set_mtime_from_now(folder / "device.lock", -25s);
  auto taken = shared_signin::acquire_device_lock(folder, 0ms);  // taken over as stale
  ASSERT_TRUE(taken);
  auto r = holder.finish(10s);
  EXPECT_EQ(r.out, "acquired\nreleased\n");
  EXPECT_EQ(signin_test::read_file(folder / "device.lock"), std::to_string(::getpid()) + "\n");
  shared_signin::release_device_lock(*taken);
  EXPECT_FALSE(std::filesystem::exists(folder / "device.lock"));
}

// As another local user, since root passes every permission check: that user's own folder
// without its read bit is set to 0700 and used, so the lock is taken and the marker written.
TEST(DeviceLockAsAnotherUser, OwnFolderWithoutItsReadBitIsRepairedAndUsed) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  for (const char* mode : {"0300", "0100", "0000"}) {
    SCOPED_TRACE(mode);
    const auto folder = dir.path() / (std::string("signin-") + mode);
    velmo::test::as_other_user({"mkdir", "-m", mode, folder.string()});
    const std::int64_t before = shared_signin::now_ms();
    auto r = signin_test::run_process({velmo::test::other_user_argv({kHelper, "mark", folder.string()}), {}, "", 10s});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("marked ", 0), 0u) << r.out;
    const std::string value = r.out.substr(std::min<std::size_t>(7, r.out.size()));
    EXPECT_GE(std::atoll(value.c_str()), before);
    EXPECT_EQ(signin_test::mode_of(folder), 0700u);
    EXPECT_EQ(signin_test::read_file(folder / "signed-out-at"), value);
    EXPECT_FALSE(std::filesystem::exists(folder / "device.lock"));
  }
}

// --- The secret store out of reach ---

const std::map<std::string, std::optional<std::string>> kNoBus = {
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmo-test-bus"}};

TEST(SecretStoreOutOfReach, EveryOperationFailsRatherThanFindingNoRecord) {
  for (std::string op : {"read", "write", "delete"}) {
    auto r = signin_test::run_process({{kHelper, "store", op, "io.velmo.test.desktop.signin", kRecord}, kNoBus});
    EXPECT_EQ(r.out, "failure\n") << op << r.err;
  }
}

// --- The command-line modes ---

// The build's own entry, read and written with secret-tool, a client that is not ours.
std::vector<std::string> entry_attributes() { return {"service", kService, "username", "shared", "target", "default"}; }
void store_entry(const std::string& text) {
  std::vector<std::string> argv{"secret-tool", "store", "--label=cli test"};
  for (auto& a : entry_attributes()) argv.push_back(a);
  auto r = signin_test::run_process({argv, {}, text, 20s});
  ASSERT_EQ(r.status, 0) << r.err;
}
std::optional<std::string> stored_entry() {
  std::vector<std::string> argv{"secret-tool", "lookup"};
  for (auto& a : entry_attributes()) argv.push_back(a);
  auto r = signin_test::run_process({argv, {}, "", 20s});
  if (r.status != 0) return std::nullopt;
  return r.out;
}
void clear_entry() {
  std::vector<std::string> argv{"secret-tool", "clear"};
  for (auto& a : entry_attributes()) argv.push_back(a);
  (void)signin_test::run_process({argv, {}, "", 20s});
}

struct Runner {
  const char* name;
  bool shell;  // the shell's binary; else the driver
};
void PrintTo(const Runner& runner, std::ostream* os) { *os << runner.name; }

class CommandLine : public testing::TestWithParam<Runner> {
 protected:
  void SetUp() override {
    clear_entry();
    // A binary that does not answer is a failure, never a reason to skip.
    if (GetParam().shell) {
      ASSERT_TRUE(shell_runs_the_modes()) << "the shell's binary does not run the command-line modes";
    }
  }
  void TearDown() override { clear_entry(); }

  // The program name comes first; argv0 replaces it when given (it may be a flag too).
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                    std::optional<std::string> argv0 = std::nullopt, std::vector<std::string> wrapper = {}) {
    env.try_emplace("VELMO_SIGNIN_DIR", folder().string());
    std::vector<std::string> argv = wrapper;
    std::string program;
    if (GetParam().shell) {
      program = kShell;
      argv.push_back(argv0.value_or(kShell));
    } else {
      program = kHelper;
      argv.insert(argv.end(), {kHelper, "cli"});
      if (argv0) args.insert(args.begin(), *argv0);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // A wrapper runs the program itself, by path.
    return signin_test::run_process({argv, env, "", 30s, wrapper.empty() ? program : std::string()});
  }

  std::filesystem::path folder() const { return dir_.path() / "signin"; }
  std::int64_t marker() const { return shared_signin::read_signed_out_at(folder()); }

  static bool shell_runs_the_modes() {
    static const bool runs = [] {
      TempDir dir;
      auto r = signin_test::run_process(
          {{kShell, "--velmo-signin-state"}, {{"VELMO_SIGNIN_DIR", (dir.path() / "s").string()}}, "", 20s});
      return r.out.rfind("shared sign-in: ", 0) == 0;
    }();
    return runs;
  }

  TempDir dir_;
};

TEST_P(CommandLine, StateReport) {
  const struct {
    std::optional<std::string> stored;
    std::optional<std::string> switch_value;
    const char* line;
  } cases[] = {
      {std::nullopt, std::nullopt, "shared sign-in: signed out\n"},
      {kRecord, std::nullopt, "shared sign-in: signed in\n"},
      {kRecord, "0", "shared sign-in: signed in\n"},  // the switch plays no part
      {R"({"v":2,"user_id":"u","refresh_token":")" + kToken + R"("})", std::nullopt, "shared sign-in: signed out\n"},
  };
  for (const auto& c : cases) {
    clear_entry();
    if (c.stored) store_entry(*c.stored);
    auto r = run({"--velmo-signin-state"}, {{"VELMO_SHARED_SIGNIN", c.switch_value}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stored_entry(), c.stored);  // reading changes nothing
  }
  EXPECT_FALSE(std::filesystem::exists(folder()));  // no lock was taken
}

TEST_P(CommandLine, FlagsAreWholeArgumentsAnywhereAndTheStateReportWins) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> argv0;
    const char* line;
  } cases[] = {
      {{"--velmo-signin-state", "--velmo-signout"}, std::nullopt, "shared sign-in: signed in\n"},
      {{"--velmo-signout", "x", "--velmo-signin-state"}, std::nullopt, "shared sign-in: signed in\n"},
      {{}, "--velmo-signin-state", "shared sign-in: signed in\n"},  // as the program name
      {{"--velmo-signout"}, "--velmo-signin-state", "shared sign-in: signed in\n"},
  };
  store_entry(kRecord);
  for (const auto& c : cases) {
    auto r = run(c.args, {}, c.argv0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(stored_entry(), kRecord);  // nothing was signed out
  EXPECT_EQ(marker(), 0);
}

TEST_P(CommandLine, LookalikesAreNoFlags) {
  if (GetParam().shell) GTEST_SKIP() << "without a flag the shell starts its window; the driver shows the scan";
  for (std::string arg : {"--VELMO-SIGNOUT", "--velmo-signout=1", "-velmo-signout", "--velmo-signin-state=yes",
                          " --velmo-signout", "--velmo-signout\n", "--velmo-sign"}) {
    auto r = run({arg});
    EXPECT_EQ(r.status, 3) << arg;
    EXPECT_EQ(r.out, "no mode\n") << arg;
  }
}

TEST_P(CommandLine, SignOutWithoutRecordStillRaisesTheMarker) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--velmo-signout"}, {"https://panel.velmo.io/app/x", "--velmo-signout"}}) {
    const std::int64_t before = marker();
    auto r = run(args, {{"VELMO_SHARED_SIGNIN", "0"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "shared sign-in: signed out (no record)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_GT(marker(), before);
    EXPECT_FALSE(std::filesystem::exists(folder() / "device.lock"));
  }
}

TEST_P(CommandLine, SignOutIsBusyWhileAnotherProcessHoldsTheLock) {
  store_entry(kRecord);
  RunningProcess holder({{kHelper, "hold", folder().string(), "0", "6500"}});
  ASSERT_EQ(holder.next_line(10s), "acquired");
  auto r = run({"--velmo-signout"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "shared sign-in: sign-out failed (busy)\n");
  EXPECT_GE(r.elapsed, 3000ms);
  EXPECT_LT(r.elapsed, 6000ms);
  EXPECT_EQ(stored_entry(), kRecord);
  EXPECT_EQ(marker(), 0);
}

TEST_P(CommandLine, SecretStoreOutOfReach) {
  auto state = run({"--velmo-signin-state"}, kNoBus);
  EXPECT_EQ(state.status, 0);
  EXPECT_EQ(state.out, "shared sign-in: signed out\n");

  auto signout = run({"--velmo-signout"}, kNoBus);
  EXPECT_EQ(signout.status, 2);
  EXPECT_EQ(signout.out, "");
  EXPECT_EQ(signout.err, "shared sign-in: sign-out failed (no-vault)\n");
  EXPECT_EQ(marker(), 0);
  EXPECT_FALSE(std::filesystem::exists(folder() / "device.lock"));
}

// VELMO_SIGNIN_DIR names a link that another user planted to a folder of the user's own:
// refused however the path is written, and the link's target is left as it was.
TEST_P(CommandLine, SignOutRefusesAPlantedLinkWhateverFormItsPathTakes) {
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  const auto target = dir_.path() / "documents";
  std::filesystem::create_directories(target);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  signin_test::write_file(target / "signed-out-at", "42\n");
  const auto link = shared.path() / "velmo-signin";
  velmo::test::as_other_user({"ln", "-s", target.string(), link.string()});

  for (const char* form : {"", "/", "/.", "//", "/./"}) {
    SCOPED_TRACE(form);
    auto r = run({"--velmo-signout"}, {{"VELMO_SIGNIN_DIR", link.string() + form}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "shared sign-in: sign-out failed (busy)\n");
    EXPECT_EQ(signin_test::mode_of(target), 0755u);
    EXPECT_EQ(signin_test::read_file(target / "signed-out-at"), "42\n");
    EXPECT_FALSE(std::filesystem::exists(target / "device.lock"));
  }
}

// The user's own folder, once open to others, holds another user's future-dated lock and
// marker: the sign-out removes both, takes the lock at once and raises the user's own marker.
TEST_P(CommandLine, SignOutClearsWhatAnotherUserLeftInTheUsersOwnFolder) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  std::filesystem::create_directories(folder());
  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  const auto lock = folder() / "device.lock";
  velmo::test::as_other_user({"sh", "-c", "printf '1\\n' > \"$0\" && printf '5\\n' > \"$1\"", lock.string(),
                              (folder() / "signed-out-at").string()});
  signin_test::set_mtime_from_now(lock, 1h);

  const std::int64_t before = shared_signin::now_ms();
  auto r = run({"--velmo-signout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "shared sign-in: signed out (no record)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_EQ(signin_test::mode_of(folder()), 0700u);
  EXPECT_GE(marker(), before);
}

// The full sign-out against the panel site's real host name, served by the stand-in on a
// loopback address in a private mount namespace. The token reaches only the logout request.
TEST_P(CommandLine, SignOutRevokesAtThePanelSiteAndNeverShowsTheToken) {
  const std::string address = signin_test::random_loopback_address();
  signin_test::StandIn panel(signin_test::test_ca(), address, 443);
  ASSERT_TRUE(panel.started());
  panel.set_routes(Json::array({Json{{"method", "POST"}, {"path", "/api/auth/logout"}, {"status", 200}}}));
  store_entry(kRecord);

  const std::vector<std::string> wrapper{VELMO_TEST_SUPPORT_DIR "/with-hosts",
                                         "--ca",
                                         signin_test::test_ca().ca_cert.string(),
                                         "--map",
                                         std::string(velmo::config::panel_host) + "=" + address,
                                         "--"};
  const std::int64_t before = shared_signin::now_ms();
  auto r = run({"--velmo-signout"}, {}, std::nullopt, wrapper);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "shared sign-in: signed out (record removed)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stored_entry(), std::nullopt);
  EXPECT_GE(marker(), before);

  auto seen = panel.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["host"], velmo::config::panel_host);
  EXPECT_EQ(seen[0]["target"], "/api/auth/logout");
  EXPECT_EQ(seen[0]["body"], R"({"everywhere":true,"refreshToken":")" + kToken + R"("})");
  EXPECT_EQ(signin_test::header(seen[0], "user-agent"), std::string(velmo::config::signin_user_agent));

  for (const std::string* stream : {&r.out, &r.err}) EXPECT_EQ(stream->find(kToken), std::string::npos);

  // A second sign-out finds nothing and sends nothing.
  auto again = run({"--velmo-signout"}, {}, std::nullopt, wrapper);
  EXPECT_EQ(again.out, "shared sign-in: signed out (no record)\n");
  EXPECT_EQ(panel.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Runners, CommandLine, testing::Values(Runner{"driver", false}, Runner{"shell", true}),
                         [](const testing::TestParamInfo<Runner>& info) { return std::string(info.param.name); });

}  // namespace
