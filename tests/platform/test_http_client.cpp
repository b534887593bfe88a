// The HTTP client against the stand-in HTTPS server on loopback. The process trusts only the
// test CA (SSL_CERT_FILE at it, SSL_CERT_DIR at an empty folder), set before the first send,
// since the client looks its trust locations up once per process.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "standin_server.h"

namespace http = platform::http;
using platform::json::Json;
using velmo::test::StandinServer;
using namespace std::chrono_literals;

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trust_ = new velmo::test::TempDir(velmo::test::TempDir::make("velmo-trust").value());
    auto server = StandinServer::start(trusted());
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = new StandinServer(std::move(server).value());
    std::filesystem::create_directory(trust_->path() / "empty");
    ASSERT_TRUE(platform::env::set("SSL_CERT_FILE", server_->ca_cert().c_str()).ok());
    ASSERT_TRUE(platform::env::set("SSL_CERT_DIR", (trust_->path() / "empty").c_str()).ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete trust_;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // A server whose certificate comes from the trusted test CA.
  static velmo::test::StandinOptions trusted() {
    velmo::test::StandinOptions o;
    o.tls_dir = trust_->path() / "ca";
    return o;
  }

  static http::ClientOptions options(std::optional<std::string> user_agent, std::chrono::milliseconds connect,
                                     std::chrono::milliseconds request) {
    http::ClientOptions o;
    o.user_agent = std::move(user_agent);
    o.connect_timeout = connect;
    o.request_timeout = request;
    return o;
  }

  static http::BlockingHttpClient client(const http::ClientOptions& options = HttpClientTest::options("velmo-test/1",
                                                                                                      4000ms, 8000ms)) {
    auto c = http::BlockingHttpClient::build(options);
    EXPECT_TRUE(c.ok()) << c.error();
    return std::move(c).value();
  }

  // The requests the server has read for one path.
  static std::vector<Json> seen(const std::string& path) {
    std::vector<Json> out;
    for (auto& r : server_->requests())
      if (r.value("path", "") == path) out.push_back(r);
    return out;
  }

  static velmo::test::TempDir* trust_;
  static StandinServer* server_;
};
velmo::test::TempDir* HttpClientTest::trust_ = nullptr;
StandinServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, GivesEveryStatusWithItsBodyAndFollowsNoRedirect) {
  server_->set_routes(R"([
    {"path": "/s/200", "status": 200, "json": {"ok": true}},
    {"path": "/s/201", "status": 201, "body": "made"},
    {"path": "/s/204", "status": 204},
    {"path": "/s/302", "status": 302, "headers": {"Location": "/s/elsewhere"}, "body": "moved"},
    {"path": "/s/401", "status": 401, "body": "no"},
    {"path": "/s/403", "status": 403, "body": "forbidden"},
    {"path": "/s/404", "status": 404, "body": "missing"},
    {"path": "/s/500", "status": 500, "body": "broken"},
    {"path": "/s/bytes", "status": 200, "body_base64": "AP8NCnsi6SI6MX0="}
  ])");
  const struct {
    const char* path;
    long status;
    std::string body;
  } cases[] = {
      {"/s/200", 200, R"({"ok":true})"},
      {"/s/201", 201, "made"},
      {"/s/204", 204, ""},
      {"/s/302", 302, "moved"},
      {"/s/401", 401, "no"},
      {"/s/403", 403, "forbidden"},
      {"/s/404", 404, "missing"},
      {"/s/500", 500, "broken"},
      {"/s/bytes", 200, std::string("\0\xff\r\n{\"\xe9\":1}", 11)},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto reply = c.send(http::post_json(server_->url(k.path), Json::object()));
    ASSERT_TRUE(reply.ok()) << k.path << ": " << reply.error();
    EXPECT_EQ(reply->status, k.status) << k.path;
    EXPECT_EQ(reply->body, k.body) << k.path;
  }
  EXPECT_TRUE(seen("/s/elsewhere").empty());
}

TEST_F(HttpClientTest, PostJsonSendsSortedCompactBodyWithHeadersOverHttp11) {
  server_->set_routes(R"([{"path": "/p/json", "status": 200, "body": "{}"}])");
  Json body = {
      {"refreshToken", "tok+/=~\xc3\xa9"}, {"everywhere", true}, {"Zeta", nullptr}, {"a", {{"y", 1}, {"b", 2}}}};
  auto request = http::post_json(server_->url("/p/json", "localhost"), body);
  request.headers = {{"authorization", "Bearer abc.def"}, {"X-Empty", ""}};
  auto reply = client().send(request);
  ASSERT_TRUE(reply.ok()) << reply.error();

  const auto got = seen("/p/json");
  ASSERT_EQ(got.size(), 1u);
  const Json& r = got[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["version"], "HTTP/1.1");
  EXPECT_EQ(r["tls"]["sni"], "localhost");
  EXPECT_EQ(r["tls"]["alpn"], nullptr);  // no ALPN offer at all, so nothing but HTTP/1.1
  EXPECT_TRUE(r["tls"]["version"] == "TLSv1.2" || r["tls"]["version"] == "TLSv1.3") << r["tls"];
  EXPECT_EQ(r["body"],
            "{\"Zeta\":null,\"a\":{\"b\":2,\"y\":1},\"everywhere\":true,\"refreshToken\":\"tok+/=~\xc3\xa9\"}");
  EXPECT_EQ(StandinServer::header(r, "content-type"), "application/json");
  EXPECT_EQ(StandinServer::header(r, "user-agent"), "velmo-test/1");
  EXPECT_EQ(StandinServer::header(r, "authorization"), "Bearer abc.def");
  EXPECT_EQ(StandinServer::header(r, "x-empty"), "");
  EXPECT_EQ(StandinServer::header(r, "expect"), std::nullopt);
}

TEST_F(HttpClientTest, SendsNoUserAgentOrContentTypeWhenNoneIsSet) {
  server_->set_routes(R"([{"path": "/p/plain", "status": 200}])");
  auto reply = client({}).send(http::Request{server_->url("/p/plain"), {}, "raw=1", ""});
  ASSERT_TRUE(reply.ok()) << reply.error();
  const auto got = seen("/p/plain");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["body"], "raw=1");
  EXPECT_EQ(StandinServer::header(got[0], "user-agent"), std::nullopt);
  EXPECT_EQ(StandinServer::header(got[0], "content-type"), std::nullopt);
}

TEST_F(HttpClientTest, UnbuildableRequestsFailWithoutReachingTheServer) {
  server_->set_routes(R"([{"prefix": "/bad/", "status": 200}])");
  const auto url = server_->url("/bad/x");
  const struct {
    const char* what;
    http::Request request;
  } cases[] = {
      {"LF in a value", {url, {{"authorization", "Bearer a\nInjected: 1"}}, "{}", "application/json"}},
      {"CR in a value", {url, {{"authorization", "Bearer a\rb"}}, "{}", "application/json"}},
      {"NUL in a value", {url, {{"x", std::string("a\0b", 3)}}, "{}", ""}},
      {"colon in a name", {url, {{"x:y", "1"}}, "{}", ""}},
      {"space in a name", {url, {{"x y", "1"}}, "{}", ""}},
      {"empty name", {url, {{"", "1"}}, "{}", ""}},
      {"LF in the content type", {url, {}, "{}", "application/json\nX: 1"}},
      {"LF in the address", {url + "\nX: 1", {}, "{}", ""}},
      {"plain http", {"http://127.0.0.1:" + std::to_string(server_->port()) + "/bad/x", {}, "{}", ""}},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto reply = c.send(k.request);
    EXPECT_FALSE(reply.ok()) << k.what;
    if (!reply.ok()) {
      EXPECT_FALSE(reply.error().empty()) << k.what;
    }
  }
  EXPECT_TRUE(seen("/bad/x").empty());

  EXPECT_FALSE(http::BlockingHttpClient::build(options("ua\r\nX: 1", 4000ms, 8000ms)).ok());
}

TEST_F(HttpClientTest, ABodyOverTheLimitFails) {
  constexpr auto kLimit = http::BlockingHttpClient::kMaxBodyBytes;
  server_->set_routes(R"([
    {"path": "/h/over", "huge": )" +
                      std::to_string(kLimit + 1) + R"(},
    {"path": "/h/over-unannounced", "huge": )" +
                      std::to_string(kLimit + 1) + R"(, "no_length": true},
    {"path": "/h/at-limit", "huge": )" +
                      std::to_string(kLimit) + R"(, "no_length": true},
    {"path": "/h/very", "huge": true}
  ])");
  auto c = client();
  // The status came, so the send gives a reply whose body is marked as not received.
  for (const char* path : {"/h/over", "/h/over-unannounced", "/h/very"}) {
    auto reply = c.send(http::post_json(server_->url(path), Json::object()));
    ASSERT_TRUE(reply.ok()) << path << ": " << reply.error();
    EXPECT_EQ(reply->status, 200) << path;
    EXPECT_FALSE(reply->body_complete) << path;
    EXPECT_TRUE(reply->body.empty()) << path;
  }
  auto at_limit = c.send(http::post_json(server_->url("/h/at-limit"), Json::object()));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(at_limit->body.size(), kLimit);
}

TEST_F(HttpClientTest, AnUnansweredRequestFailsWithinTheRequestTimeOut) {
  server_->set_routes(R"([
    {"path": "/t/hang", "hang": true},
    {"path": "/t/late", "delay": 5, "body": "late"},
    {"path": "/t/drip", "body": "0123456789", "drip": {"interval": 0.4, "bytes": 1}}
  ])");
  constexpr auto kTimeout = 1000ms;
  constexpr auto kSlack = 1500ms;
  auto c = client(options(std::nullopt, 500ms, kTimeout));
  for (const char* path : {"/t/hang", "/t/late", "/t/drip"}) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = c.send(http::post_json(server_->url(path), Json::object()));
    const auto took = std::chrono::steady_clock::now() - start;
    // Before the status line the send fails; a dripping body gives an incomplete reply.
    if (std::string_view(path) == "/t/drip") {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_FALSE(reply->body_complete);
    } else {
      EXPECT_FALSE(reply.ok()) << path;
    }
    EXPECT_GE(took, kTimeout - 50ms) << path;
    EXPECT_LT(took, kTimeout + kSlack) << path;
  }
}

TEST_F(HttpClientTest, TransportFailuresAreFailedSends) {
  server_->set_routes(R"([{"path": "/f/reset", "reset": true}])");
  auto c = client();
  EXPECT_FALSE(c.send(http::post_json(server_->url("/f/reset"), Json::object())).ok());
  EXPECT_EQ(seen("/f/reset").size(), 1u);

  // A port that nobody listens on: a stopped stand-in's.
  int closed_port;
  {
    auto gone = StandinServer::start(trusted());
    ASSERT_TRUE(gone.ok()) << gone.error();
    closed_port = gone->port();
  }
  auto refused = c.send(http::post_json("https://127.0.0.1:" + std::to_string(closed_port) + "/", Json::object()));
  EXPECT_FALSE(refused.ok());
}

TEST_F(HttpClientTest, ServersWithoutTrustedMatchingCertificatesAreRefused) {
  // Another CA, and the trusted CA with a certificate for another name.
  auto other_ca = StandinServer::start(velmo::test::StandinOptions());
  ASSERT_TRUE(other_ca.ok()) << other_ca.error();
  auto same_ca_dir = velmo::test::TempDir::make("velmo-ca-copy");
  ASSERT_TRUE(same_ca_dir.ok());
  for (const char* f : {"ca.pem", "ca.key"})
    std::filesystem::copy_file(trust_->path() / "ca" / f, same_ca_dir->path() / f);
  velmo::test::StandinOptions other_name;
  other_name.names = {"other.test"};
  other_name.tls_dir = same_ca_dir->path();
  auto wrong_name = StandinServer::start(other_name);
  ASSERT_TRUE(wrong_name.ok()) << wrong_name.error();

  const struct {
    const char* what;
    const StandinServer& server;
  } cases[] = {{"unknown CA", *other_ca}, {"name mismatch", *wrong_name}};
  auto c = client();
  for (const auto& k : cases) {
    k.server.set_routes(R"([{"path": "/c", "status": 200}])");
    auto reply = c.send(http::post_json(k.server.url("/c"), Json::object()));
    EXPECT_FALSE(reply.ok()) << k.what;
    EXPECT_TRUE(k.server.requests().empty()) << k.what;
  }
}

TEST_F(HttpClientTest, ConcurrentSendersEachGetTheirOwnReply) {
  std::string routes = "[";
  constexpr int kSenders = 6;
  for (int i = 0; i < kSenders; ++i)
    routes += std::string(i ? "," : "") + R"({"path": "/q/)" + std::to_string(i) + R"(", "delay": 0.05, "body": "r)" +
              std::to_string(i) + "\"}";
  server_->set_routes(routes + "]");
  auto c = client();
  std::vector<std::string> bodies(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] {
      auto reply = c.send(http::post_json(server_->url("/q/" + std::to_string(i)), Json::object()));
      bodies[static_cast<std::size_t>(i)] = reply.ok() ? reply->body : "failed: " + reply.error();
    });
  for (auto& t : senders) t.join();
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(bodies[static_cast<std::size_t>(i)], "r" + std::to_string(i));
}

TEST_F(HttpClientTest, AMovedClientKeepsWorkingAndTheOldOneFails) {
  server_->set_routes(R"([{"path": "/m", "body": "moved"}])");
  auto first = client();
  http::BlockingHttpClient second = std::move(first);
  auto reply = second.send(http::post_json(server_->url("/m"), Json::object()));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->body, "moved");
  EXPECT_FALSE(first.send(http::post_json(server_->url("/m"), Json::object())).ok());  // NOLINT: use after move
}

}  // namespace
