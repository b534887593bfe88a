// Client of the panel site's sign-in API (HTTPS, JSON bodies). Every operation builds its
// own client; requests block the calling thread for at most the 8 s request time-out.
// Nothing of a request or reply is logged.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/result.h"

namespace shared_signin {

enum class SigninNetError {
  Refused,      // 401 or 403
  Unavailable,  // not sent, not answered in time, or another non-2xx status
  BadReply,     // a 2xx reply that is not JSON or lacks a member the request needs
};

struct RefreshReply {
  std::string token;          // the new access token
  std::string refresh_token;  // the new refresh token
};

struct ClientSessionReply {
  std::string user_id;
  std::string token;
  std::string refresh_token;
};

// A client with the sign-in user agent, a 4 s connect and an 8 s request time-out (a
// plain client with a 30 s time-out when that cannot be built). Starts a transport thread.
platform::http::BlockingHttpClient signin_http_client();

// POST /api/auth/refresh {"refreshToken"}.
platform::Result<RefreshReply, SigninNetError> refresh_session(const platform::http::BlockingHttpClient& client,
                                                               std::string_view refresh_token);

// POST /api/sso/ticket {"panel":"pyra-desktop"} with "authorization: Bearer <access>";
// gives the ticket (at least 16 bytes).
platform::Result<std::string, SigninNetError> request_ticket(const platform::http::BlockingHttpClient& client,
                                                             std::string_view access_token);

// POST /api/sso/client-session {"ticket"}.
platform::Result<ClientSessionReply, SigninNetError> open_client_session(
    const platform::http::BlockingHttpClient& client, std::string_view ticket);

// POST /api/auth/logout {"everywhere":true,"refreshToken"}; whatever comes back is ignored.
void revoke_refresh_token(const platform::http::BlockingHttpClient& client, std::string_view refresh_token);

// 401/403: Refused; other non-2xx: Unavailable; 2xx: the body as one JSON value, else BadReply.
platform::Result<platform::json::Json, SigninNetError> read_json_reply(const platform::http::Reply& reply);

}  // namespace shared_signin
