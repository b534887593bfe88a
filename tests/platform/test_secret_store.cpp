// The secret-store client against the test bed's gnome-keyring (tests/testbed.sh). Items of
// other clients are made with secret-tool. Each test works under its own service name.
#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/os.h"
#include "process.h"

using platform::secrets::SecretStoreEntry;
using velmo::test::run;
using namespace std::chrono_literals;

namespace {

// The outcome of read_secret in one comparable text: "secret: " + the text, "none", or
// "failed: " + the failure's text.
std::string read_outcome(const SecretStoreEntry& e) {
  auto read = e.read_secret();
  if (!read.ok()) return "failed: " + read.error();
  return *read ? "secret: " + **read : "none";
}
// The outcome of delete_secret: "removed", "none", or "failed: " + the failure's text.
std::string delete_outcome(const SecretStoreEntry& e) {
  auto deleted = e.delete_secret();
  if (!deleted.ok()) return "failed: " + deleted.error();
  return *deleted ? "removed" : "none";
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    service_ = std::string("io.velmo.test.") + info->name() + "." + std::to_string(::getpid());
  }
  void TearDown() override { (void)run({"secret-tool", "clear", "service", service_}); }

  SecretStoreEntry entry(const std::string& user = "shared") const {
    auto e = SecretStoreEntry::open(service_, user);
    EXPECT_TRUE(e.ok()) << e.error();
    return std::move(e).value();
  }

  // Stores an item as another client would: attributes as given, then the secret on stdin.
  void store_with_secret_tool(const std::vector<std::string>& attributes, const std::string& secret) const {
    std::vector<std::string> argv{"secret-tool", "store", "--label", "other client"};
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    auto done = run(argv, secret);
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_EQ(done->status, 0) << done->out;
  }

  // The items that carry this test's service, each as its D-Bus path and the text of its
  // properties (label and attributes), as the Secret Service itself lists them.
  struct Item {
    std::string path, properties;
  };
  std::vector<Item> items() const {
    std::vector<Item> found;
    auto search = secret_service_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                                      "{'service': '" + service_ + "'}");
    for (std::size_t at = search.find("'/"); at != std::string::npos; at = search.find("'/", at + 1)) {
      const std::size_t end = search.find('\'', at + 1);
      Item item{search.substr(at + 1, end - at - 1), ""};
      item.properties =
          secret_service_call(item.path, "org.freedesktop.DBus.Properties.GetAll", "org.freedesktop.Secret.Item");
      found.push_back(std::move(item));
      at = end;
    }
    return found;
  }

  // The "Attributes" member of an item's listed properties, as key and value pairs.
  static std::map<std::string, std::string> attributes_of(const std::string& properties) {
    std::map<std::string, std::string> out;
    const std::string start = "'Attributes': <{";
    std::size_t at = properties.find(start);
    if (at == std::string::npos) return out;
    const std::size_t end = properties.find("}>", at);
    std::string dict = properties.substr(at + start.size(), end - at - start.size());
    // 'key': 'value', ... (the test's names hold no quote)
    for (std::size_t i = dict.find('\''); i != std::string::npos; i = dict.find('\'', i + 1)) {
      const std::size_t key_end = dict.find('\'', i + 1);
      const std::size_t value_start = dict.find('\'', key_end + 1);
      const std::size_t value_end = dict.find('\'', value_start + 1);
      if (key_end == std::string::npos || value_start == std::string::npos || value_end == std::string::npos) break;
      out[dict.substr(i + 1, key_end - i - 1)] = dict.substr(value_start + 1, value_end - value_start - 1);
      i = value_end;
    }
    return out;
  }

  // The attributes as the client gave them. gnome-keyring, once it has reloaded its file,
  // lists an item's Type among the attributes as "xdg:schema" ("org.freedesktop.Secret.Generic"
  // for an item created without a type): that one is the store's, not the client's.
  static std::map<std::string, std::string> attributes_as_given(const std::string& properties) {
    auto attributes = attributes_of(properties);
    const std::string generic = "org.freedesktop.Secret.Generic";
    if (properties.find("'Type': <'" + generic + "'>") != std::string::npos && attributes.count("xdg:schema") &&
        attributes["xdg:schema"] == generic)
      attributes.erase("xdg:schema");
    return attributes;
  }

  static std::string secret_service_call(const std::string& object, const std::string& method,
                                         const std::string& argument) {
    auto done = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", object,
                     "--method", method, argument});
    EXPECT_TRUE(done.ok() && done->status == 0) << method;
    return done.ok() ? done->out : "";
  }

  std::string service_;
};

TEST_F(SecretStoreTest, WritesReadsReplacesAndDeletesItsItem) {
  const auto e = entry();
  EXPECT_EQ(read_outcome(e), "none");
  EXPECT_EQ(delete_outcome(e), "none");

  const std::string first = "{\"v\":1,\"user_id\":\"u-1\"} \xd9\xbe\xd8\xb3\xd9\x88\xd8\xb1\xd8\xaf \xe2\x9c\x93";
  ASSERT_TRUE(e.write_secret(first).ok());
  EXPECT_EQ(read_outcome(e), "secret: " + first);

  auto listed = items();
  ASSERT_EQ(listed.size(), 1u);
  const std::string default_collection =
      secret_service_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "default");
  const std::string collection = listed[0].path.substr(0, listed[0].path.rfind('/'));
  EXPECT_NE(default_collection.find("'" + collection + "'"), std::string::npos) << default_collection;
  const std::string& properties = listed[0].properties;
  for (const std::string& expected :
       {"'Label': <'shared@" + service_ + ":default (velmo)'>", "'service': '" + service_ + "'",
        std::string("'username': 'shared'"), std::string("'target': 'default'"),
        std::string("'application': 'velmo-secret-store'")})
    EXPECT_NE(properties.find(expected), std::string::npos) << expected << " in " << properties;

  // Exactly the four attributes: nothing of the client's own (no "xdg:schema").
  const std::map<std::string, std::string> expected_attributes{
      {"service", service_}, {"username", "shared"}, {"target", "default"}, {"application", "velmo-secret-store"}};
  EXPECT_EQ(attributes_as_given(properties), expected_attributes) << properties;

  ASSERT_TRUE(e.write_secret("second").ok());
  EXPECT_EQ(read_outcome(e), "secret: second");
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(attributes_as_given(items()[0].properties), expected_attributes);

  EXPECT_EQ(delete_outcome(e), "removed");
  EXPECT_EQ(read_outcome(e), "none");
  EXPECT_TRUE(items().empty());
}

TEST_F(SecretStoreTest, FindsAndReplacesAnItemAnotherClientStored) {
  store_with_secret_tool({"service", service_, "username", "shared", "target", "default"}, "from elsewhere");
  const auto e = entry();
  EXPECT_EQ(read_outcome(e), "secret: from elsewhere");

  ASSERT_TRUE(e.write_secret("ours now").ok());
  auto listed = items();
  ASSERT_EQ(listed.size(), 1u);  // replaced in place, not stored beside it
  EXPECT_NE(listed[0].properties.find("'Label': <'other client'>"), std::string::npos) << listed[0].properties;
  auto looked_up = run({"secret-tool", "lookup", "service", service_, "username", "shared", "target", "default"});
  ASSERT_TRUE(looked_up.ok());
  EXPECT_EQ(looked_up->out, "ours now");

  EXPECT_EQ(delete_outcome(e), "removed");
  EXPECT_TRUE(items().empty());
}

TEST_F(SecretStoreTest, ItemsDifferingInAnAddressingAttributeAreNotTheEntry) {
  // The item without a target goes first: gnome-keyring's store replaces every item that
  // carries all the new item's attributes, and it would replace the others.
  const std::vector<std::vector<std::string>> near_misses = {
      {"service", service_, "username", "shared"},
      {"service", service_, "username", "someone-else", "target", "default"},
      {"service", service_, "username", "shared", "target", "other"},
  };
  for (const auto& attributes : near_misses) store_with_secret_tool(attributes, "not ours");
  const auto e = entry();
  EXPECT_EQ(read_outcome(e), "none");

  ASSERT_TRUE(e.write_secret("ours").ok());
  EXPECT_EQ(read_outcome(e), "secret: ours");
  EXPECT_EQ(delete_outcome(e), "removed");
  EXPECT_EQ(items().size(), near_misses.size());
}

TEST_F(SecretStoreTest, SeveralMatchingItemsFailReadAndWriteAndAreAllDeleted) {
  for (const char* copy : {"1", "2"})
    store_with_secret_tool({"service", service_, "username", "shared", "target", "default", "copy", copy}, "dup");
  const auto e = entry();
  EXPECT_EQ(read_outcome(e), "failed: secret store: 2 items match the entry");
  EXPECT_FALSE(e.write_secret("x").ok());
  EXPECT_EQ(items().size(), 2u);

  EXPECT_EQ(delete_outcome(e), "removed");
  EXPECT_EQ(read_outcome(e), "none");
}

TEST_F(SecretStoreTest, ASecretThatIsNotUtf8IsAFailure) {
  store_with_secret_tool({"service", service_, "username", "shared", "target", "default"}, "ab\xff\xfe");
  const auto e = entry();
  EXPECT_EQ(read_outcome(e), "failed: secret store: the stored secret is not UTF-8");
  EXPECT_FALSE(e.write_secret("\xc0\xaf").ok());
  EXPECT_FALSE(SecretStoreEntry::open("svc\xff", "shared").ok());
}

TEST_F(SecretStoreTest, EntriesWorkFromManyThreadsAtOnce) {
  constexpr int kThreads = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const auto e = SecretStoreEntry::open(service_, "user-" + std::to_string(t));
      for (int round = 0; round < 3 && e.ok(); ++round) {
        const std::string secret = "t" + std::to_string(t) + "r" + std::to_string(round);
        if (!e->write_secret(secret).ok()) return void(failures[static_cast<std::size_t>(t)] = "write failed");
        auto read = e->read_secret();
        if (!read.ok() || *read != secret) return void(failures[static_cast<std::size_t>(t)] = "read back wrong");
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(items().size(), static_cast<std::size_t>(kThreads));
}

// The client sets its back-end up once per process, so a store that cannot be reached is
// tried in a child process: this same test, run with the marker variable and another bus.
TEST(SecretStoreUnreachable, IsAFailureWithATextAndNoLongWait) {
  if (platform::env::present("VELMO_SECRET_STORE_CHILD")) {
    auto e = SecretStoreEntry::open("io.velmo.test.unreachable", "shared");
    ASSERT_TRUE(e.ok());
    // A failure with the client's text, never "none".
    EXPECT_EQ(read_outcome(*e).rfind("failed: secret store: ", 0), 0u) << read_outcome(*e);
    EXPECT_FALSE(e->write_secret("x").ok());
    EXPECT_EQ(delete_outcome(*e).rfind("failed: secret store: ", 0), 0u) << delete_outcome(*e);
    return;
  }
  auto folder = velmo::test::TempDir::make("velmo-bare-bus");
  ASSERT_TRUE(folder.ok());
  // A session bus that nobody provides the Secret Service on and that activates nothing.
  const auto config = folder->path() / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << folder->path().string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  velmo::test::RunningProcess bus(
      {{"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address=1"}});
  const std::string bare_bus = bus.next_line(5s).value_or("");
  ASSERT_FALSE(bare_bus.empty());

  const auto self = platform::os::current_exe();
  ASSERT_TRUE(self.ok());
  constexpr auto kBound = 5s;  // "a few seconds", with room to start the child
  const struct {
    const char* what;
    std::string address;
  } cases[] = {{"no bus", "unix:path=" + (folder->path() / "nobody-listens").string()}, {"no provider", bare_bus}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto child = run({*self, "--gtest_filter=SecretStoreUnreachable.*"}, "", 20s,
                     {"VELMO_SECRET_STORE_CHILD=1", "DBUS_SESSION_BUS_ADDRESS=" + c.address});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(child.ok()) << c.what << ": " << child.error();
    EXPECT_EQ(child->status, 0) << c.what << ":\n" << child->out;
    EXPECT_LT(took, kBound) << c.what;
  }
}

}  // namespace
