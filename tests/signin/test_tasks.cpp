// The start-up hand-off and the blocking tasks on the roads that end before any request:
// the switch, the blank checks, the held lock, missing and invalid records. Real keyring
// (from the test bed) and real lock files; nothing here reaches the network.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "shared_signin/context.h"
#include "shared_signin/folder.h"
#include "shared_signin/record.h"
#include "signin/internal.h"
#include "signin/signin.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using shared_signin::SigninError;
using signin_test::ScopedEnv;
using Clock = std::chrono::steady_clock;

// The query and the fragment are there so that an exact comparison shows any part of the address
// dropped or rewritten on the way through startup_handoff.
constexpr const char* kStart = "https://panel.velmo.io/app/x?y=1#z";
// A valid record: only ever stored while the lock is held, so nothing sends its token.
constexpr const char* kValidRecord =
    R"({"v":1,"user_id":"u-1","refresh_token":"RefreshTokenSecret.0123456789","updated_at":5})";

// The "[velmo-signin] " lines written to standard error while fn runs.
template <class F>
std::vector<std::string> signin_lines(F fn) {
  ::testing::internal::CaptureStderr();
  // GoogleTest allows one stderr capture at a time, so fn must not call signin_lines itself.
  fn();
  std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while ((pos = out.find("[velmo-signin] ", pos)) != std::string::npos) {
    // On a last line without a newline, end is npos: substr then takes the rest of the text, and
    // the next find starts at npos and ends the loop.
    std::size_t end = out.find('\n', pos);
    lines.push_back(out.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// Writes the text exactly as given, blanks and bad numbers included, so that tests can feed the
// marker reader malformed input. The temporary stream closes at the end of its statement, so the
// text is in the file before the caller goes on.
void write_marker(const std::filesystem::path& folder, const std::string& text) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "signed-out-at") << text;
}

class SigninStartup : public signin_test::SigninFixture {};

TEST_F(SigninStartup, SwitchOffTouchesNothing) {
  // The blanks around the 0 belong to the case: the value must still count as off. ScopedEnv puts
  // the old value back when the test ends.
  ScopedEnv off("VELMO_SHARED_SIGNIN", " 0\n");
  std::string first;
  auto lines = signin_lines([&] { first = velmo::signin::startup_handoff(kStart); });
  EXPECT_EQ(first, kStart);
  EXPECT_EQ(lines, std::vector<std::string>{"[velmo-signin] start: off"});
  // Taking the lock creates this folder, so its absence shows that the lock was not tried either.
  EXPECT_FALSE(std::filesystem::exists(folder_));
  EXPECT_EQ(shared_signin::LAST_SEEN_SIGNED_OUT_AT.load(), 0);

  // With a marker in place it is still not read.
  write_marker(folder_, "777\n");
  (void)signin_lines([&] { first = velmo::signin::startup_handoff(kStart); });
  // Had the marker been read, the note would now be 777.
  EXPECT_EQ(shared_signin::LAST_SEEN_SIGNED_OUT_AT.load(), 0);
  EXPECT_FALSE(lock_file_exists());
}

// A missing record and an unusable one must look the same from outside: same address, same log
// line, lock released. Only the noted marker value differs from row to row.
TEST_F(SigninStartup, NoUsableRecordKeepsTheStartAddressAndTheEntry) {
  struct Case {
    const char* what;
    const char* stored;  // nullptr: no entry
    const char* marker;  // nullptr: no marker file
    // What the note must hold afterwards. Blanks around the number are skipped, a negative number
    // is kept as it is (-7), and a missing marker or text that is no number ("x") gives 0.
    std::int64_t seen;
  };
  const Case cases[] = {
      {"no entry, no marker", nullptr, nullptr, 0},
      {"no entry, a marker", nullptr, "  1767225600123\n", 1767225600123},
      {"version 2", R"({"v":2,"user_id":"u","refresh_token":"RefreshTokenSecret.0123456789"})", "42\n", 42},
      {"short token", R"({"v":1,"user_id":"u","refresh_token":"short"})", "x", 0},
      {"not JSON", "not a record", "-7", -7},
      {"two values", R"({"v":1,"user_id":"u","refresh_token":"RefreshTokenSecret.0123456789"} {})", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)shared_signin::delete_shared_record(shared_signin::shared_record_entry_ids());
    // Each row starts from nothing. Without this, a row that has no marker would inherit the one
    // before it, and its folder check below would pass on an old folder.
    std::filesystem::remove_all(folder_);
    if (c.stored) store_text(c.stored);
    if (c.marker) write_marker(folder_, c.marker);
    // No row expects 99, so a row that expects 0 passes only if the call really stored 0.
    shared_signin::LAST_SEEN_SIGNED_OUT_AT.store(99);

    std::string first;
    auto lines = signin_lines([&] { first = velmo::signin::startup_handoff(kStart); });
    EXPECT_EQ(first, kStart);
    EXPECT_EQ(lines, std::vector<std::string>{"[velmo-signin] start: own sign-in (no-record)"});
    EXPECT_EQ(shared_signin::LAST_SEEN_SIGNED_OUT_AT.load(), c.seen);
    // The lock was taken (the folder exists) and released.
    EXPECT_TRUE(std::filesystem::is_directory(folder_));
    EXPECT_FALSE(lock_file_exists());
    if (c.stored) {
      // Start-up leaves an unusable entry in place, byte for byte; removing it is the work of
      // signin_forget_task, tested further down.
      EXPECT_EQ(stored_text(), std::string(c.stored));
    } else {
      EXPECT_EQ(stored_text(), std::nullopt);
    }
  }
}

TEST_F(SigninStartup, HeldLockGivesBusyAfterTheLockWaitWithoutReading) {
  // With a valid record stored, "busy" cannot be confused with the "no-record" outcome of the test
  // above.
  store_text(kValidRecord);
  write_marker(folder_, "5000\n");
  // A wait of 0ms is enough because nobody else holds the lock yet. The holder lives to the end of
  // the test, so startup_handoff cannot get the lock at any point.
  auto held = shared_signin::acquire_device_lock(folder_, 0ms);
  ASSERT_TRUE(held);

  std::string first;
  auto begin = Clock::now();
  auto lines = signin_lines([&] { first = velmo::signin::startup_handoff(kStart); });
  auto waited = Clock::now() - begin;

  EXPECT_EQ(first, kStart);
  EXPECT_EQ(lines, std::vector<std::string>{"[velmo-signin] start: own sign-in (busy)"});
  // The lower bound catches a call that gives up at once, the upper one a call that waits far
  // longer than the lock wait.
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 6s);
  // The marker is noted before the lock; the record and the holder's lock are untouched.
  EXPECT_EQ(shared_signin::LAST_SEEN_SIGNED_OUT_AT.load(), 5000);
  EXPECT_EQ(stored_text(), std::string(kValidRecord));
  EXPECT_TRUE(lock_file_exists());
}

class SigninTasks : public signin_test::SigninFixture {};

// The blank check has to come before the lock, and each task reports its own error for the same
// text: bad-token for mint, bad-ticket for adopt.
TEST_F(SigninTasks, BlankTextsFailBeforeTheLock) {
  // The last two hold blanks of several bytes in UTF-8, which a check for ASCII blanks alone would
  // let through.
  const char* blanks[] = {"", " ", "   ", "\t\r\n", "\xe3\x80\x80", "\xc2\xa0 \xe2\x80\x83"};
  for (const char* blank : blanks) {
    SCOPED_TRACE(testing::PrintToString(std::string(blank)));
    // Starts with an error other than the expected one, so the checks cannot pass on the initial
    // value. The other tests seed their results in the same way.
    platform::Result<void, SigninError> mint = platform::Err{SigninError::Busy};
    auto mint_lines = signin_lines([&] { mint = velmo::signin::signin_mint_task(folder_, blank); });
    ASSERT_FALSE(mint);
    EXPECT_EQ(mint.error(), SigninError::BadToken);
    EXPECT_EQ(mint_lines, std::vector<std::string>{"[velmo-signin] mint: bad-token"});

    platform::Result<void, SigninError> adopt = platform::Err{SigninError::Busy};
    auto adopt_lines = signin_lines([&] { adopt = velmo::signin::signin_adopt_task(folder_, blank); });
    ASSERT_FALSE(adopt);
    EXPECT_EQ(adopt.error(), SigninError::BadTicket);
    EXPECT_EQ(adopt_lines, std::vector<std::string>{"[velmo-signin] adopt: bad-ticket"});

    // No lock was attempted: the folder that the lock would create does not exist.
    EXPECT_FALSE(std::filesystem::exists(folder_));
  }
}

// Both tasks must give up after the full lock wait, so the two passes together take at least 2 x
// 2900 ms = 5.8 s.
TEST_F(SigninTasks, HeldLockGivesBusyAndLeavesTheRecord) {
  store_text(kValidRecord);
  auto held = shared_signin::acquire_device_lock(folder_, 0ms);
  ASSERT_TRUE(held);
  // Not blank, so it gets past the blank check and reaches the lock. The exact comparison of the
  // log line below would also fail if any of this text were written into it.
  const std::string secret = "  AccessOrTicketSecret-0123456789  ";

  struct Case {
    const char* word;
    // Both tasks share this signature, which lets one loop run them.
    platform::Result<void, SigninError> (*task)(std::filesystem::path, std::string);
  };
  for (const Case& c :
       {Case{"mint", velmo::signin::signin_mint_task}, Case{"adopt", velmo::signin::signin_adopt_task}}) {
    SCOPED_TRACE(c.word);
    platform::Result<void, SigninError> result = platform::Err{SigninError::NoVault};
    auto begin = Clock::now();
    auto lines = signin_lines([&] { result = c.task(folder_, secret); });
    auto waited = Clock::now() - begin;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SigninError::Busy);
    EXPECT_EQ(lines, std::vector<std::string>{"[velmo-signin] " + std::string(c.word) + ": busy"});
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 6s);
    EXPECT_EQ(stored_text(), std::string(kValidRecord));
    EXPECT_TRUE(lock_file_exists());
  }
}

// Having nothing valid to forget is a success that holds false, not an error, and the marker still
// moves forward.
TEST_F(SigninTasks, ForgetWithoutAValidRecordRaisesTheMarker) {
  struct Case {
    const char* what;
    const char* stored;
  };
  // The rows need no clean-up between them, since each must end with no entry stored. The marker
  // is written anew for each row because the task raises it.
  for (const Case& c : {Case{"no entry", nullptr},
                        Case{"version 2", R"({"v":2,"user_id":"u","refresh_token":"RefreshTokenSecret.0123456789"})"},
                        Case{"ten-byte token", R"({"v":1,"user_id":"u","refresh_token":"0123456789"})"}}) {
    SCOPED_TRACE(c.what);
    if (c.stored) store_text(c.stored);
    write_marker(folder_, "1000\n");
    // 3 is neither the marker's old value nor a raised one, so any store by the task would show.
    shared_signin::LAST_SEEN_SIGNED_OUT_AT.store(3);

    platform::Result<bool, SigninError> result = platform::Err{SigninError::Busy};
    auto lines = signin_lines([&] { result = velmo::signin::signin_forget_task(folder_); });
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(lines, std::vector<std::string>{"[velmo-signin] forget: no record"});
    EXPECT_EQ(stored_text(), std::nullopt);  // an invalid entry is removed too
    // Only the direction is checked, as the new value is chosen by the task: it must be above the
    // 1000 written before.
    EXPECT_GT(shared_signin::read_signed_out_at(folder_), 1000);
    EXPECT_FALSE(lock_file_exists());
    // The task leaves the process's own note alone: the watcher is to act on it.
    EXPECT_EQ(shared_signin::LAST_SEEN_SIGNED_OUT_AT.load(), 3);
  }
}

TEST_F(SigninTasks, ForgetWithAHeldLockIsBusyAndChangesNothing) {
  store_text(kValidRecord);
  write_marker(folder_, "1000\n");
  auto held = shared_signin::acquire_device_lock(folder_, 0ms);
  ASSERT_TRUE(held);

  // Starts as a success, so the failure checked below has to come from the task.
  platform::Result<bool, SigninError> result = true;
  auto lines = signin_lines([&] { result = velmo::signin::signin_forget_task(folder_); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SigninError::Busy);
  EXPECT_EQ(lines, std::vector<std::string>{"[velmo-signin] forget: busy"});
  EXPECT_EQ(stored_text(), std::string(kValidRecord));
  // A busy forget must not raise the marker, or it would announce a sign-out while the record is
  // still stored.
  EXPECT_EQ(shared_signin::read_signed_out_at(folder_), 1000);
}

}  // namespace
