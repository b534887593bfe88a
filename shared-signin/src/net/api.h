// The sign-in requests against a given origin. Production code reaches them only through
// the functions of shared_signin/net.h, which pass the build's panel site origin; tests
// aim them at a loopback stand-in.
#pragma once

#include <string_view>

#include "shared_signin/net.h"

namespace shared_signin::detail {

platform::Result<RefreshReply, SigninNetError> refresh_session(std::string_view origin,
                                                               const platform::http::BlockingHttpClient& client,
                                                               std::string_view refresh_token);
platform::Result<std::string, SigninNetError> request_ticket(std::string_view origin,
                                                             const platform::http::BlockingHttpClient& client,
                                                             std::string_view access_token);
platform::Result<ClientSessionReply, SigninNetError> open_client_session(
    std::string_view origin, const platform::http::BlockingHttpClient& client, std::string_view ticket);
void revoke_refresh_token(std::string_view origin, const platform::http::BlockingHttpClient& client,
                          std::string_view refresh_token);

}  // namespace shared_signin::detail
