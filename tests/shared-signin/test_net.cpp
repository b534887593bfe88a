// The sign-in API client against the stand-in HTTPS server on loopback, trusted through
// the test CA. The requests are aimed at the stand-in's origin through the internal
// functions that the public ones call with the panel site origin.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/api.h"
#include "shared_signin/net.h"
#include "support.h"
#include "velmo/build_config.h"

namespace shared_signin {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

Json route(const std::string& path, int status, Json answer = Json::object()) {
  answer["method"] = "POST";
  answer["path"] = path;
  answer["status"] = status;
  return answer;
}
Json with_json(Json value) { return Json{{"json", std::move(value)}}; }
// Sends the text as it is, so a body can be broken JSON, which with_json cannot express.
Json with_body(std::string text) { return Json{{"body", std::move(text)}}; }

// Exactly 16 bytes, the shortest ticket accepted; substr(1) below gives 15 and makes a bad reply.
const std::string kTicket16 = "0123456789abcdef";

class SigninApi : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()); }

  // The outcome of one of the three reading requests as a word, for tables.
  std::string call(const std::string& which) {
    // Every error other than the first two gives "bad-reply", so a new SigninNetError value would
    // show up under that word.
    auto word = [](SigninNetError e) {
      return e == SigninNetError::Refused ? "refused" : e == SigninNetError::Unavailable ? "unavailable" : "bad-reply";
    };
    if (which == "refresh") {
      auto r = detail::refresh_session(server_.origin(), client_, "rt");
      return r ? "ok" : word(r.error());
    }
    if (which == "ticket") {
      auto r = detail::request_ticket(server_.origin(), client_, "acc");
      return r ? "ok" : word(r.error());
    }
    // Any other name ends here, as it does in path_of; the two have to agree, or the request would
    // miss the route set for it.
    auto r = detail::open_client_session(server_.origin(), client_, kTicket16);
    return r ? "ok" : word(r.error());
  }

  static std::string path_of(const std::string& which) {
    return which == "refresh" ? "/api/auth/refresh" : which == "ticket" ? "/api/sso/ticket" : "/api/sso/client-session";
  }

  signin_test::StandIn server_;
  // Made by signin_http_client, so the time-out measured below is the one that this function sets
  // up.
  platform::http::BlockingHttpClient client_ = signin_http_client();
};

// Runs read_json_reply without a server. 401 and 403 mean refused and any other status outside 200
// to 299 means unavailable, whatever the body; only within that range does the body count. There
// "{} {}" fails because a second value follows the first, while "null" and " [1] " pass: which
// JSON type is needed is left to each request.
TEST(ReplyClassification, StatusAndBody) {
  const struct {
    long status;
    std::string body;
    const char* expected;
  } cases[] = {
      {401, "{}", "refused"},      {403, "{}", "refused"},     {400, "{}", "unavailable"}, {402, "{}", "unavailable"},
      {404, "{}", "unavailable"},  {500, "{}", "unavailable"}, {302, "{}", "unavailable"}, {199, "{}", "unavailable"},
      {300, "{}", "unavailable"},  {100, "{}", "unavailable"}, {200, "", "bad-reply"},     {201, "nope", "bad-reply"},
      {299, "{} {}", "bad-reply"}, {200, "null", "ok"},        {204, " [1] ", "ok"},
  };
  for (const auto& c : cases) {
    auto r = read_json_reply(platform::http::Reply{c.status, c.body});
    std::string got = r                                          ? "ok"
                      : r.error() == SigninNetError::Refused     ? "refused"
                      : r.error() == SigninNetError::Unavailable ? "unavailable"
                                                                 : "bad-reply";
    EXPECT_EQ(got, c.expected) << c.status << " " << c.body;
  }
  // The status line came, the body did not: the status still decides first.
  const std::pair<long, SigninNetError> incomplete[] = {
      {200, SigninNetError::BadReply}, {403, SigninNetError::Refused}, {503, SigninNetError::Unavailable}};
  for (const auto& [status, expected] : incomplete) {
    // The false marks the body as incomplete. With 200 that gives BadReply, not Unavailable, since
    // the server did answer.
    auto r = read_json_reply(platform::http::Reply{status, "", false});
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error(), expected) << status;
  }
}

TEST_F(SigninApi, StatusClassesForEveryRequest) {
  for (std::string which : {"refresh", "ticket", "session"}) {
    for (int status : {401, 403, 400, 402, 404, 500, 302}) {
      // For "ticket" this body would be a valid reply, so the failure can only come from the
      // status.
      server_.set_routes(Json::array({route(path_of(which), status, with_json({{"ticket", kTicket16}}))}));
      EXPECT_EQ(call(which), status == 401 || status == 403 ? "refused" : "unavailable") << which << " " << status;
    }
  }
}

TEST_F(SigninApi, RepliesThatAreNotTheExpectedJson) {
  // A complete client session; the failing "session" rows built from members drop, change or
  // replace one part of it.
  const Json good_session = {{"user", {{"id", "u1"}}}, {"token", "at"}, {"refreshToken", "rt"}};
  const struct {
    const char* which;
    Json answer;
    const char* expected;
  } cases[] = {
      // Bodies no request accepts.
      {"refresh", with_body(""), "bad-reply"},
      {"ticket", with_body(""), "bad-reply"},
      {"session", with_body(""), "bad-reply"},
      {"refresh", with_body("null"), "bad-reply"},
      {"ticket", with_body("null"), "bad-reply"},
      {"session", with_body("null"), "bad-reply"},
      {"refresh", with_json(Json::array({"token", "refreshToken"})), "bad-reply"},
      {"ticket", with_json(Json::array()), "bad-reply"},
      {"session", with_json(Json::array()), "bad-reply"},
      {"refresh", with_body("<html>"), "bad-reply"},
      // One JSON value with nothing but white space around it; any value of the grammar in
      // the members that are not used.
      {"ticket", with_body("\xEF\xBB\xBF{\"ticket\":\"" + kTicket16 + "\"}"), "bad-reply"},
      {"ticket", with_body("{\"ticket\":\"" + kTicket16 + "\"}" + std::string(1, '\0') + "x"), "bad-reply"},
      {"ticket", with_body("{\"n\":1e400,\"s\":\"\\ud800\",\"ticket\":\"" + kTicket16 + "\"}\r\n"), "ok"},
      // Refresh: both strings needed, empty ones pass.
      {"refresh", with_json({{"token", "at"}, {"refreshToken", ""}}), "ok"},
      {"refresh", with_json({{"token", ""}, {"refreshToken", "rt"}, {"extra", 1}}), "ok"},
      {"refresh", with_json({{"token", "at"}}), "bad-reply"},
      {"refresh", with_json({{"token", 5}, {"refreshToken", "rt"}}), "bad-reply"},
      {"refresh", with_json({{"token", "at"}, {"refreshToken", nullptr}}), "bad-reply"},
      // Ticket: a string of at least 16 bytes.
      {"ticket", with_json({{"ticket", kTicket16}}), "ok"},
      {"ticket", with_json({{"ticket", kTicket16.substr(1)}}), "bad-reply"},
      {"ticket", with_json({{"ticket", 1234567890123456789}}), "bad-reply"},
      {"ticket", with_json({{"tickets", kTicket16}}), "bad-reply"},
      // Client session: user.id non-empty string, token and refreshToken strings.
      {"session", with_json(good_session), "ok"},
      {"session", with_json({{"user", {{"id", "u1"}}}, {"token", ""}, {"refreshToken", "rt"}}), "ok"},
      {"session", with_json({{"user", {{"id", ""}}}, {"token", "at"}, {"refreshToken", "rt"}}), "bad-reply"},
      {"session", with_json({{"user", {{"id", 7}}}, {"token", "at"}, {"refreshToken", "rt"}}), "bad-reply"},
      {"session", with_json({{"user", "u1"}, {"token", "at"}, {"refreshToken", "rt"}}), "bad-reply"},
      {"session", with_json({{"id", "u1"}, {"token", "at"}, {"refreshToken", "rt"}}), "bad-reply"},
      {"session", with_json({{"user", {{"id", "u1"}}}, {"refreshToken", "rt"}}), "bad-reply"},
      {"session", with_json({{"user", {{"id", "u1"}}}, {"token", "at"}}), "bad-reply"},
      // A 2xx other than 200 counts as success too.
      {"ticket", Json{{"status", 201}, {"json", {{"ticket", kTicket16}}}}, "ok"},
  };
  for (const auto& c : cases) {
    Json answer = c.answer;
    // Rows without a status of their own go out with 200, so the body alone decides the outcome.
    int status = answer.contains("status") ? answer["status"].get<int>() : 200;
    server_.set_routes(Json::array({route(path_of(c.which), status, answer)}));
    EXPECT_EQ(call(c.which), c.expected) << c.which << " " << c.answer.dump();
  }
}

TEST_F(SigninApi, RepliesGiveTheirMembers) {
  server_.set_routes(Json::array({
      route("/api/auth/refresh", 200, with_json({{"token", "access-1"}, {"refreshToken", "refresh-1"}})),
      route("/api/sso/ticket", 200, with_json({{"ticket", kTicket16 + "+/="}})),
      route("/api/sso/client-session", 200,
            with_json(
                {{"user", {{"id", "user-9"}, {"name", "x"}}}, {"token", "access-2"}, {"refreshToken", "refresh-2"}})),
  }));
  auto refresh = detail::refresh_session(server_.origin(), client_, "rt");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->token, "access-1");
  EXPECT_EQ(refresh->refresh_token, "refresh-1");
  auto ticket = detail::request_ticket(server_.origin(), client_, "acc");
  ASSERT_TRUE(ticket);
  // The characters + / = come back as sent: escaping the ticket for an address is left to
  // session_handoff_url.
  EXPECT_EQ(*ticket, kTicket16 + "+/=");
  auto session = detail::open_client_session(server_.origin(), client_, kTicket16);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user_id, "user-9");
  EXPECT_EQ(session->token, "access-2");
  EXPECT_EQ(session->refresh_token, "refresh-2");
}

TEST_F(SigninApi, RequestsAsTheServerSeesThem) {
  server_.set_routes(Json::array({route("/api/auth/refresh", 200), route("/api/sso/ticket", 200),
                                  route("/api/sso/client-session", 200), route("/api/auth/logout", 500)}));
  // Texts go out exactly as given: untrimmed, unchecked.
  (void)detail::refresh_session(server_.origin(), client_, " rt \"1\" ");
  (void)detail::request_ticket(server_.origin(), client_, "acc.ess-token");
  (void)detail::open_client_session(server_.origin(), client_, "tick et");
  // The route answers 500, and no outcome is checked here; what counts is that the request was
  // made.
  detail::revoke_refresh_token(server_.origin(), client_, "rt-2");

  // In the order of the calls above, since the loop pairs requests with rows by index.
  const struct {
    const char* path;
    const char* body;
    // An empty optional demands that the header is absent, not merely empty: only the ticket
    // request carries a token there, the others put theirs in the body.
    std::optional<std::string> authorization;
  } expected[] = {
      {"/api/auth/refresh", R"({"refreshToken":" rt \"1\" "})", std::nullopt},
      {"/api/sso/ticket", R"({"panel":"pyra-desktop"})", "Bearer acc.ess-token"},
      {"/api/sso/client-session", R"({"ticket":"tick et"})", std::nullopt},
      {"/api/auth/logout", R"({"everywhere":true,"refreshToken":"rt-2"})", std::nullopt},
  };
  auto seen = server_.requests();
  // Has to stop the test on a mismatch, as the loop indexes expected by the number of requests
  // seen.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& r = seen[i];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["target"], expected[i].path);
    // Compared as text, so spacing, member order and the escaped quotes in the refresh body all
    // count.
    EXPECT_EQ(r["body"], expected[i].body);
    EXPECT_EQ(signin_test::header(r, "user-agent"), std::string(velmo::config::signin_user_agent));
    EXPECT_EQ(signin_test::header(r, "content-type"), "application/json");
    EXPECT_EQ(signin_test::header(r, "authorization"), expected[i].authorization) << expected[i].path;
  }
}

// The line break would end the authorization header and begin another one taken from the token.
// The route would answer with a valid ticket, so Unavailable together with an empty request list
// shows that the token was stopped before sending.
TEST_F(SigninApi, AccessTokenThatCannotBeAHeaderIsUnavailableAndNotSent) {
  server_.set_routes(Json::array({route("/api/sso/ticket", 200, with_json({{"ticket", kTicket16}}))}));
  auto r = detail::request_ticket(server_.origin(), client_, "acc\r\nx-injected: 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SigninNetError::Unavailable);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SigninApi, ServerThatNeverAnswersIsUnavailableWithinTheRequestTimeOut) {
  server_.set_routes(Json::array({route("/api/auth/refresh", 200, Json{{"hang", true}})}));
  const auto start = std::chrono::steady_clock::now();
  auto r = detail::refresh_session(server_.origin(), client_, "rt");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SigninNetError::Unavailable);
  // The lower bound shows that the client really waited for an answer instead of failing early;
  // the upper one leaves room above the time-out.
  EXPECT_GE(elapsed, 7500ms);
  EXPECT_LT(elapsed, 11000ms);
}

// A refusal or failure status decides at once: its body is not waited for, however slowly
// it comes.
TEST_F(SigninApi, RefusalsAndFailuresAreAnsweredWithoutTheirBody) {
  // 200 bytes at one per 0.2 s take 40 s, so a client that read the body to its end would be far
  // over the 1.5 s allowed below.
  const Json dripping = {{"body", std::string(200, 'x')}, {"drip", {{"interval", 0.2}, {"bytes", 1}}}};
  for (int status : {401, 403, 500, 503}) {
    server_.set_routes(Json::array({route("/api/auth/refresh", status, dripping)}));
    const auto start = std::chrono::steady_clock::now();
    const std::string got = call("refresh");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, status < 500 ? "refused" : "unavailable") << status;
    EXPECT_LT(elapsed, 1500ms) << status;
  }
}

// The status 200 stands even though the body fails, so this is a bad reply; a connection reset
// without a reply, as in the next test, is unavailable.
TEST_F(SigninApi, SuccessWhoseBodyCannotBeReadIsABadReply) {
  server_.set_routes(Json::array({route("/api/sso/ticket", 200, Json{{"huge", true}})}));
  EXPECT_EQ(call("ticket"), "bad-reply");
}

TEST_F(SigninApi, ResetConnectionIsUnavailable) {
  server_.set_routes(Json::array({route("/api/sso/ticket", 200, Json{{"reset", true}})}));
  EXPECT_EQ(call("ticket"), "unavailable");
}

// Uses no fixture, as it needs a server whose certificate comes from another CA.
TEST(SigninApiTransport, UntrustedCertificateAndClosedPortAreUnavailable) {
  signin_test::StandIn foreign(signin_test::foreign_ca());
  ASSERT_TRUE(foreign.started());
  // This reply would pass as a valid refresh, so only the certificate can make the request fail.
  foreign.set_routes(
      Json::array({route("/api/auth/refresh", 200, with_json({{"token", "a"}, {"refreshToken", "b"}}))}));
  auto client = signin_http_client();
  auto r = detail::refresh_session(foreign.origin(), client, "rt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SigninNetError::Unavailable);
  EXPECT_TRUE(foreign.requests().empty());  // nothing got past the handshake

  // Port 1 on loopback: nobody listens.
  auto closed = detail::refresh_session("https://127.0.0.1:1", client, "rt");
  // With nobody listening, a refused connection is Unavailable; the error Refused is kept for
  // answers of 401 and 403.
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), SigninNetError::Unavailable);
}

}  // namespace
}  // namespace shared_signin
