// The shared record's secret-store entry against the test bed's gnome-keyring. Each test
// uses an entry of its own service name, so tests may run in parallel.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "shared_signin/record.h"
#include "support.h"

namespace shared_signin {
namespace {

// 19 bytes long, so it stays within the token limits of 16 to 4096 bytes, also with the "x" that
// one test appends.
const std::string kToken = "rt-0123456789abcdef";

// SetUp fills ids_, and every helper and test addresses the store through it, so nothing here
// touches the entry named by shared_record_entry_ids().
class SharedRecordEntry : public testing::Test {
 protected:
  void SetUp() override {
    ids_.service_name = "io.velmo.test" + std::to_string(std::random_device{}()) + ".desktop.signin";
    ids_.user_name = "shared";
  }
  // Runs after a fatal assertion too, so a test that stops early still removes its entry. Tests
  // that have already deleted it are fine, as deleting a missing entry succeeds.
  void TearDown() override { (void)delete_shared_record(ids_); }

  // The entry's text as stored, through the store client.
  std::optional<std::string> stored_text() {
    auto entry = open_shared_record_entry(ids_);
    EXPECT_TRUE(entry);
    if (!entry) return std::nullopt;
    // The result has two layers: the outer one tells whether the read worked, the inner optional
    // whether there is a secret.
    auto text = entry->read_secret();
    EXPECT_TRUE(text) << text.error();
    // A failed read and a missing entry both come out as nullopt, but the failure has already been
    // recorded by the expectation above.
    return text ? *text : std::nullopt;
  }

  // Runs secret-tool as an independent client of the same store. The input goes to its standard
  // input, from which "store" takes the secret; the run is limited to 20 seconds.
  signin_test::ProcessResult secret_tool(std::vector<std::string> args, std::string input = "") {
    std::vector<std::string> argv{"secret-tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return signin_test::run_process({argv, {}, std::move(input), std::chrono::seconds(20)});
  }

  EntryIds ids_;
};

TEST_F(SharedRecordEntry, WriteReadReplaceDelete) {
  auto missing = read_shared_record(ids_);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(delete_shared_record(ids_));  // nothing to delete is success

  auto first = new_shared_record("user-1", kToken);
  ASSERT_TRUE(first);
  ASSERT_TRUE(store_shared_record(ids_, shared_record_to_json(*first)));
  auto read = read_shared_record(ids_);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->user_id, "user-1");
  EXPECT_EQ((*read)->refresh_token, kToken);
  EXPECT_EQ((*read)->updated_at, first->updated_at);

  // Both the user and the token differ from the first record, so a write that left either one in
  // place would show.
  auto second = new_shared_record("user-2", kToken + "x");
  ASSERT_TRUE(store_shared_record(ids_, shared_record_to_json(*second)));
  read = read_shared_record(ids_);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->user_id, "user-2");
  EXPECT_EQ((*read)->refresh_token, kToken + "x");

  ASSERT_TRUE(delete_shared_record(ids_));
  read = read_shared_record(ids_);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  // read_shared_record also reports no record for text it cannot accept, so the raw entry is
  // checked to prove that it is really gone.
  EXPECT_FALSE(stored_text().has_value());
}

TEST_F(SharedRecordEntry, StoredTextsThatAreNoRecordAreLeftAlone) {
  // The texts fail at different stages: version 2 and the five-byte token parse but break the
  // rules, while the doubled "v", the plain words and the empty text are refused by the reader.
  const std::string texts[] = {
      R"({"v":2,"user_id":"u","refresh_token":"rt-0123456789abcdef"})",
      R"({"v":1,"user_id":"u","refresh_token":"short"})",
      R"({"v":1,"v":1,"user_id":"u","refresh_token":"rt-0123456789abcdef"})",
      "not json at all",
      "",
  };
  for (const auto& text : texts) {
    ASSERT_TRUE(store_shared_record(ids_, text));
    auto read = read_shared_record(ids_);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->has_value()) << text;
    // An empty optional does not equal an empty string, so the last text also proves that the
    // entry still exists and was not deleted by the read.
    EXPECT_EQ(stored_text(), text);
  }
  // A record in array form with a trailing newline is a record.
  ASSERT_TRUE(store_shared_record(ids_, "[1,\"u\",\"" + kToken + "\"]\n"));
  auto read = read_shared_record(ids_);
  ASSERT_TRUE(read && read->has_value());
  // The array has three elements, so the time takes its default of 0.
  EXPECT_EQ((*read)->updated_at, 0);
}

TEST_F(SharedRecordEntry, ItemsOfOtherClientsAreFoundAndOursAreReadableByThem) {
  const std::string text = R"({"v":1,"user_id":"other-app","refresh_token":")" + kToken + R"(","updated_at":1})";
  // The item is found by its attributes, so service, username and target must match what the store
  // client looks for. The label is free text and takes no part in the lookup.
  auto stored = secret_tool({"store", "--label=written elsewhere", "service", ids_.service_name, "username",
                             ids_.user_name, "target", "default"},
                            text);
  ASSERT_EQ(stored.status, 0) << stored.err;
  auto read = read_shared_record(ids_);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->user_id, "other-app");

  // Our write replaces that item rather than adding a second one.
  auto ours = new_shared_record("this-app", kToken);
  ASSERT_TRUE(store_shared_record(ids_, shared_record_to_json(*ours)));
  auto lookup = secret_tool({"lookup", "service", ids_.service_name, "username", ids_.user_name, "target", "default"});
  ASSERT_EQ(lookup.status, 0) << lookup.err;
  // The output is the whole secret, byte for byte, so another client gets exactly the compact JSON
  // with nothing added.
  EXPECT_EQ(lookup.out, shared_record_to_json(*ours));
  read = read_shared_record(ids_);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->user_id, "this-app");

  ASSERT_TRUE(delete_shared_record(ids_));
  // secret-tool exits with a non-zero status when no item matches, which shows the deletion from
  // the other client's side.
  EXPECT_NE(
      secret_tool({"lookup", "service", ids_.service_name, "username", ids_.user_name, "target", "default"}).status, 0);
}

}  // namespace
}  // namespace shared_signin
