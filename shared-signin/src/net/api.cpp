/*
 * Sends the sign-in requests to the panel site as JSON POSTs and turns the replies into typed
 * results or a SigninNetError. The public functions at the end pass the build's panel origin to
 * the detail versions, which take the origin as an argument. Requests whose answer matters go
 * through post, which judges status and body, and then pick out the members they need. The logout
 * calls send_post directly and drops the outcome. Nothing is kept here between calls; the client
 * belongs to the caller.
 */
#include "net/api.h"

#include <cstdio>
#include <cstdlib>

#include "velmo/build_config.h"

namespace shared_signin {
namespace {

using platform::Err;
using platform::http::BlockingHttpClient;
using platform::json::Json;

constexpr std::chrono::milliseconds kConnectTimeout{4000};
constexpr std::chrono::milliseconds kRequestTimeout{8000};
// Applies only to the plain client. With it a single request may block for 30 s, and a sign-out
// holds the device lock for that long while it revokes.
constexpr std::chrono::milliseconds kFallbackTimeout{30000};

// Origin and path are joined as they stand: the paths used here begin with "/", so the origin must
// not end with one. A reply of any status counts as sent; only the caller looks at the status.
platform::Result<platform::http::Reply> send_post(std::string_view origin, const BlockingHttpClient& client,
                                                  std::string_view path, const Json& body,
                                                  std::optional<std::string> authorization = std::nullopt) {
  std::string url;
  url.reserve(origin.size() + path.size());
  url.append(origin).append(path);
  auto request = platform::http::post_json(std::move(url), body);
  // A refusal or failure is judged by its status alone: its body is never waited for.
  request.body_only_for_success = true;
  if (authorization) request.headers.emplace_back("authorization", std::move(*authorization));
  return client.send(request);
}

// Sends a JSON POST and classifies the reply.
platform::Result<Json, SigninNetError> post(std::string_view origin, const BlockingHttpClient& client,
                                            std::string_view path, const Json& body,
                                            std::optional<std::string> authorization = std::nullopt) {
  auto reply = send_post(origin, client, path, body, std::move(authorization));
  // The transport's own error text is dropped here, so a failed connection and a time-out look the
  // same to the caller.
  if (!reply) return Err{SigninNetError::Unavailable};
  return read_json_reply(*reply);
}

// The member as a string, or none when it is missing or of another type.
const std::string* string_member(const Json& object, const char* key) {
  // A reply may be any JSON value, so an array or a number can arrive here and counts as lacking
  // the member.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // Points into object, so callers copy the string before the reply goes out of scope.
  return it->get_ptr<const std::string*>();
}

}  // namespace

BlockingHttpClient signin_http_client() {
  platform::http::ClientOptions options;
  options.user_agent = std::string(velmo::config::signin_user_agent);
  options.connect_timeout = kConnectTimeout;
  options.request_timeout = kRequestTimeout;
  auto client = BlockingHttpClient::build(options);
  if (client) return std::move(client).value();

  // The second attempt sets nothing but the request time-out, leaving out the user agent and the
  // connect time-out in case those options caused the failure.
  platform::http::ClientOptions fallback;
  fallback.request_timeout = kFallbackTimeout;
  auto plain = BlockingHttpClient::build(fallback);
  if (plain) return std::move(plain).value();
  // The function returns a client by value and has no way to report an error, so the process ends
  // here.
  std::fprintf(stderr, "cannot build the sign-in HTTP client: %s\n", plain.error().c_str());
  std::abort();
}

platform::Result<Json, SigninNetError> read_json_reply(const platform::http::Reply& reply) {
  // The status is judged before the body, because send_post asks for a body only on success. A 403
  // is therefore Refused and a 500 Unavailable, whatever their bodies hold.
  if (reply.status == 401 || reply.status == 403) return Err{SigninNetError::Refused};
  if (reply.status < 200 || reply.status > 299) return Err{SigninNetError::Unavailable};
  // A 2xx reply whose body was cut short is BadReply, not Unavailable: the site did answer.
  if (!reply.body_complete) return Err{SigninNetError::BadReply};
  // The panel site's text: members of no interest are skipped whatever they are.
  auto value = platform::json::read(reply.body, platform::json::Values::AnyGrammarValue);
  if (!value) return Err{SigninNetError::BadReply};
  return std::move(value).value();
}

namespace detail {

platform::Result<RefreshReply, SigninNetError> refresh_session(std::string_view origin,
                                                               const BlockingHttpClient& client,
                                                               std::string_view refresh_token) {
  VELMO_ASSIGN_OR_RETURN(const Json reply,
                         post(origin, client, "/api/auth/refresh", Json{{"refreshToken", refresh_token}}));
  const std::string* token = string_member(reply, "token");
  const std::string* refresh = string_member(reply, "refreshToken");
  // Only presence and type are tested; the length and character rules for a refresh token belong
  // to the record functions.
  if (!token || !refresh) return Err{SigninNetError::BadReply};
  return RefreshReply{*token, *refresh};
}

platform::Result<std::string, SigninNetError> request_ticket(std::string_view origin, const BlockingHttpClient& client,
                                                             std::string_view access_token) {
  std::string bearer = "Bearer ";
  bearer.append(access_token);
  VELMO_ASSIGN_OR_RETURN(const Json reply,
                         post(origin, client, "/api/sso/ticket", Json{{"panel", "pyra-desktop"}}, std::move(bearer)));
  const std::string* ticket = string_member(reply, "ticket");
  // The length is in bytes: a ticket of 15 is BadReply, one of 16 passes.
  if (!ticket || ticket->size() < 16) return Err{SigninNetError::BadReply};
  return *ticket;
}

platform::Result<ClientSessionReply, SigninNetError> open_client_session(std::string_view origin,
                                                                         const BlockingHttpClient& client,
                                                                         std::string_view ticket) {
  VELMO_ASSIGN_OR_RETURN(const Json reply, post(origin, client, "/api/sso/client-session", Json{{"ticket", ticket}}));
  const std::string* id = nullptr;
  if (reply.is_object()) {
    // The id sits one level down, as in {"user":{"id":"u1"},"token":"t","refreshToken":"r"}. A
    // user member that is missing or not an object leaves id null, which the check below turns
    // into BadReply.
    if (auto user = reply.find("user"); user != reply.end() && user->is_object()) id = string_member(*user, "id");
  }
  const std::string* token = string_member(reply, "token");
  const std::string* refresh = string_member(reply, "refreshToken");
  if (!id || id->empty() || !token || !refresh) return Err{SigninNetError::BadReply};
  return ClientSessionReply{*id, *token, *refresh};
}

// Skips post, as neither status nor body would change anything, but still blocks until the request
// ends or times out.
void revoke_refresh_token(std::string_view origin, const BlockingHttpClient& client, std::string_view refresh_token) {
  // Whatever comes back, the caller goes on with the deletion.
  (void)send_post(origin, client, "/api/auth/logout", Json{{"everywhere", true}, {"refreshToken", refresh_token}});
}

}  // namespace detail

platform::Result<RefreshReply, SigninNetError> refresh_session(const BlockingHttpClient& client,
                                                               std::string_view refresh_token) {
  return detail::refresh_session(velmo::config::panel_origin, client, refresh_token);
}

platform::Result<std::string, SigninNetError> request_ticket(const BlockingHttpClient& client,
                                                             std::string_view access_token) {
  return detail::request_ticket(velmo::config::panel_origin, client, access_token);
}

platform::Result<ClientSessionReply, SigninNetError> open_client_session(const BlockingHttpClient& client,
                                                                         std::string_view ticket) {
  return detail::open_client_session(velmo::config::panel_origin, client, ticket);
}

void revoke_refresh_token(const BlockingHttpClient& client, std::string_view refresh_token) {
  detail::revoke_refresh_token(velmo::config::panel_origin, client, refresh_token);
}

}  // namespace shared_signin
