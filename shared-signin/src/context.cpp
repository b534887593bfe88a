/*
 * Builds the context that sign-in operations work from, translates network errors and gives each
 * error its word, and carries out the sign-out everywhere. The sign-out holds the device lock from
 * before the record is read until after the marker is written, and a store failure at either step
 * ends it before the marker changes.
 */
#include "shared_signin/context.h"

#include "forget.h"
#include "net/api.h"
#include "shared_signin/folder.h"
#include "velmo/build_config.h"

namespace shared_signin {

SigninContext make_signin_context(std::filesystem::path folder) {
  auto ids = shared_record_entry_ids();
  auto client = signin_http_client();
  return SigninContext{std::move(ids), std::move(folder), kLockWait, std::move(client)};
}

std::string_view signin_error_word(SigninError error) {
  switch (error) {
    case SigninError::Busy: return "busy";
    case SigninError::Refused: return "refused";
    case SigninError::NoVault: return "no-vault";
    case SigninError::Unavailable: return "unavailable";
    case SigninError::BadReply: return "bad-reply";
    case SigninError::BadToken: return "bad-token";
    case SigninError::BadTicket: return "bad-ticket";
  }
  return "unavailable";
}

SigninError signin_error_from(SigninNetError error) {
  switch (error) {
    case SigninNetError::Refused: return SigninError::Refused;
    case SigninNetError::BadReply: return SigninError::BadReply;
    case SigninNetError::Unavailable: break;
  }
  return SigninError::Unavailable;
}

namespace detail {

// The lock guard lives until the function returns, so every exit releases the lock. A lock that
// failed for a file system reason is reported as Busy too.
platform::Result<bool, SigninError> forget_everywhere(const SigninContext& context, std::string_view origin) {
  auto lock = acquire_device_lock(context.folder, context.lock_wait);
  if (!lock) return platform::Err{SigninError::Busy};

  auto record = read_shared_record(context);
  if (!record) return platform::Err{SigninError::NoVault};
  const bool had_record = record->has_value();
  // Revoking comes before the deletion, since the token is known only from the stored record.
  if (had_record) revoke_refresh_token(origin, context.client, (*record)->refresh_token);

  // Also without a valid record: an entry whose text breaks the rules goes too.
  if (!delete_shared_record(context)) return platform::Err{SigninError::NoVault};
  write_signed_out_at(context.folder);
  // False also covers an entry with an invalid text that was just deleted.
  return had_record;
}

}  // namespace detail

platform::Result<bool, SigninError> forget_everywhere(const SigninContext& context) {
  return detail::forget_everywhere(context, velmo::config::panel_origin);
}

}  // namespace shared_signin
