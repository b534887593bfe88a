// forget_everywhere with real parts: the test bed's keyring (an entry of the test's own
// service name), a sign-in folder of its own, and the stand-in server as the panel site.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "forget.h"
#include "shared_signin/context.h"
#include "shared_signin/folder.h"
#include "support.h"

namespace shared_signin {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

const std::string kToken = "stored-refresh-token-0123456789";

class ForgetEverywhere : public testing::Test {
 protected:
  // Gives each test a logout route that answers 200; tests about failing logouts set their own in
  // its place. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    server_.set_routes(Json::array({Json{{"method", "POST"}, {"path", "/api/auth/logout"}, {"status", 200}}}));
  }
  // The keyring entry lives outside dir_, so removing the temporary folder would leave it behind.
  // The result is dropped because a test may already have deleted the entry.
  void TearDown() override { (void)delete_shared_record(context_); }

  void store(const std::string& text) {
    auto stored = store_shared_record(context_, text);
    ASSERT_TRUE(stored) << stored.error();
  }
  void store_valid() { store(shared_record_to_json(*new_shared_record("user-1", kToken))); }

  // The result has two layers: whether the read worked, and whether an entry was found. A failed
  // read returns false but also fails the test, so an unreachable keyring cannot pass for a
  // deleted entry.
  bool entry_exists() {
    auto entry = open_shared_record_entry(context_);
    auto text = entry->read_secret();
    EXPECT_TRUE(text);
    return text && text->has_value();
  }

  std::vector<Json> logouts() { return server_.requests(); }

  platform::Result<bool, SigninError> forget() { return detail::forget_everywhere(context_, server_.origin()); }

  signin_test::TempDir dir_;
  signin_test::StandIn server_;
  // Declared after dir_ because its initializer reads dir_.path(), and members are initialized in
  // order of declaration. The random number in the service name keeps the entries of separate runs
  // apart in one keyring.
  SigninContext context_{
      EntryIds{"io.velmo.test" + std::to_string(std::random_device{}()) + ".desktop.signin", "shared"},
      dir_.path() / "signin", kLockWait, signin_http_client()};
};

TEST_F(ForgetEverywhere, ValidRecordIsRevokedDeletedAndTheMarkerRaised) {
  store_valid();
  const std::int64_t before = now_ms();
  auto r = forget();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(entry_exists());
  EXPECT_GE(read_signed_out_at(context_.folder), before);
  EXPECT_FALSE(std::filesystem::exists(context_.folder / "device.lock"));
  auto seen = logouts();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], R"({"everywhere":true,"refreshToken":")" + kToken + R"("})");
}

TEST_F(ForgetEverywhere, NothingValidStoredSendsNothingButDeletesAndRaisesTheMarker) {
  const std::optional<std::string> stored[] = {
      std::nullopt,
      R"({"v":2,"user_id":"u","refresh_token":")" + kToken + R"("})",
      R"({"v":1,"user_id":"u","refresh_token":"0123456789"})",
  };
  for (const auto& text : stored) {
    if (text) store(*text);
    // Zero in the first round, where no marker exists yet; later rounds start from the marker of
    // the round before, since all share one folder.
    const std::int64_t previous = read_signed_out_at(context_.folder);
    auto r = forget();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(entry_exists());
    // Strictly greater, even if two rounds fall within one millisecond: writing the same time
    // again would not do.
    EXPECT_GT(read_signed_out_at(context_.folder), previous);
  }
  EXPECT_TRUE(logouts().empty());
}

TEST_F(ForgetEverywhere, LogoutFailuresMakeNoDifference) {
  for (Json answer : {Json{{"status", 401}}, Json{{"status", 500}}, Json{{"status", 200}, {"body", "not json"}},
                      Json{{"reset", true}}}) {
    answer["method"] = "POST";
    answer["path"] = "/api/auth/logout";
    server_.set_routes(Json::array({answer}));
    store_valid();
    auto r = forget();
    ASSERT_TRUE(r) << answer.dump();
    // True reports that a valid record was there, not that the server accepted the revocation.
    EXPECT_TRUE(*r) << answer.dump();
    EXPECT_FALSE(entry_exists());
  }
}

TEST_F(ForgetEverywhere, UnansweredLogoutEndsWithinTheRequestTimeOut) {
  server_.set_routes(Json::array({Json{{"method", "POST"}, {"path", "/api/auth/logout"}, {"hang", true}}}));
  store_valid();
  const auto start = std::chrono::steady_clock::now();
  auto r = forget();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(entry_exists());
  EXPECT_GT(read_signed_out_at(context_.folder), 0);
}

TEST_F(ForgetEverywhere, BusyWhileAnotherHolderHasTheLock) {
  store_valid();
  auto held = acquire_device_lock(context_.folder, 0ms);
  ASSERT_TRUE(held);
  // Replaces kLockWait, so that Busy comes after about 300 ms; the upper bound below leaves one
  // second for a slow machine.
  context_.lock_wait = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = forget();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SigninError::Busy);
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 1300ms);
  // Busy comes before any effect: record, marker and server are all as they were.
  EXPECT_TRUE(entry_exists());
  EXPECT_EQ(read_signed_out_at(context_.folder), 0);
  EXPECT_TRUE(logouts().empty());
  EXPECT_TRUE(std::filesystem::exists(held->path()));  // the other holder's lock stays
}

TEST_F(ForgetEverywhere, TwoInARowRaiseTheMarkerTwice) {
  store_valid();
  ASSERT_TRUE(forget());
  const std::int64_t first = read_signed_out_at(context_.folder);
  auto second = forget();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Both calls may fall within one millisecond, so the marker has to move past its old value: from
  // 1000 to at least 1001, say.
  EXPECT_GE(read_signed_out_at(context_.folder), first + 1);
}

TEST_F(ForgetEverywhere, UnwritableMarkerStillEndsDone) {
  // A folder in its place that holds something, so no write can remove it.
  std::filesystem::create_directories(context_.folder / "signed-out-at" / "x");
  // The record goes even though the marker cannot be raised: a failed marker write does not become
  // an error of the sign-out.
  store_valid();
  auto r = forget();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(entry_exists());
}

TEST(SigninErrorWords, Table) {
  const std::pair<SigninError, const char*> cases[] = {
      {SigninError::Busy, "busy"},
      {SigninError::Refused, "refused"},
      {SigninError::NoVault, "no-vault"},
      {SigninError::Unavailable, "unavailable"},
      {SigninError::BadReply, "bad-reply"},
      {SigninError::BadToken, "bad-token"},
      {SigninError::BadTicket, "bad-ticket"},
  };
  for (auto [error, word] : cases) EXPECT_EQ(signin_error_word(error), word);
  EXPECT_EQ(signin_error_from(SigninNetError::Refused), SigninError::Refused);
  EXPECT_EQ(signin_error_from(SigninNetError::Unavailable), SigninError::Unavailable);
  EXPECT_EQ(signin_error_from(SigninNetError::BadReply), SigninError::BadReply);
}

}  // namespace
}  // namespace shared_signin
