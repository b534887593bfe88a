// What every sign-in operation works from, the words of sign-in failures, and the
// sign-out of the shared sign-in everywhere.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/http_client.h"
#include "platform/result.h"
#include "shared_signin/net.h"
#include "shared_signin/record.h"

namespace shared_signin {

// How long every sign-in operation waits for the device lock.
inline constexpr std::chrono::milliseconds kLockWait{3000};

// Begins with the entry's names (service_name, user_name), so it can be passed wherever
// the record operations take EntryIds. Owned by one operation; never shared or cached.
struct SigninContext : EntryIds {
  std::filesystem::path folder;
  std::chrono::milliseconds lock_wait = kLockWait;
  platform::http::BlockingHttpClient client;
};

// The entry's names, a new sign-in client, the given folder and the 3 s lock wait.
SigninContext make_signin_context(std::filesystem::path folder);

enum class SigninError { Busy, Refused, NoVault, Unavailable, BadReply, BadToken, BadTicket };

// "busy", "refused", "no-vault", "unavailable", "bad-reply", "bad-token", "bad-ticket".
std::string_view signin_error_word(SigninError error);

// Refused -> Refused, Unavailable -> Unavailable, BadReply -> BadReply.
SigninError signin_error_from(SigninNetError error);

// Under the device lock: revokes the stored refresh token at the panel site (outcome
// ignored), deletes the entry, raises the sign-out marker. Gives had_record (a valid
// record was stored), or Busy (no lock) or NoVault (the store failed; marker untouched).
// Blocks for up to the lock wait plus one request.
platform::Result<bool, SigninError> forget_everywhere(const SigninContext& context);

}  // namespace shared_signin
