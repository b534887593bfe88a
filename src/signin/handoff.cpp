#include <optional>
#include <string>
#include <string_view>

#include "shared_signin/context.h"
#include "shared_signin/folder.h"
#include "shared_signin/handoff.h"
#include "shared_signin/net.h"
#include "shared_signin/record.h"
#include "signin/internal.h"
#include "signin/signin.h"

namespace velmo::signin {
namespace ss = shared_signin;

namespace {

// Why the start-up hand-off kept the start address; only ever logged.
enum class StartOutcome { NoRecord, Refused, Offline, Busy, NoVault };

std::string_view outcome_word(StartOutcome outcome) {
  switch (outcome) {
    case StartOutcome::NoRecord: return "no-record";
    case StartOutcome::Refused: return "refused";
    case StartOutcome::Offline: return "offline";
    case StartOutcome::Busy: return "busy";
    case StartOutcome::NoVault: return "no-vault";
  }
  return "offline";
}

// Steps under the device lock; the guard is released when this returns, before the caller
// logs.
platform::Result<std::string, StartOutcome> handoff_under_lock(const ss::SigninContext& ctx, std::string_view start) {
  auto lock = ss::acquire_device_lock(ctx.folder, ctx.lock_wait);
  if (!lock) return platform::Err{StartOutcome::Busy};

  auto stored = ss::read_shared_record(ctx);
  if (!stored) return platform::Err{StartOutcome::NoVault};
  if (!*stored) return platform::Err{StartOutcome::NoRecord};
  const ss::SharedRecord& record = **stored;

  auto refreshed = ss::refresh_session(ctx.client, record.refresh_token);
  if (!refreshed) {
    if (refreshed.error() != ss::SigninNetError::Refused) return platform::Err{StartOutcome::Offline};
    (void)ss::delete_shared_record(ctx);
    return platform::Err{StartOutcome::Refused};
  }

  // Rotate before asking for the ticket: the old refresh token is spent either way.
  auto rotated = ss::new_shared_record(record.user_id, refreshed->refresh_token);
  if (!rotated) return platform::Err{StartOutcome::NoVault};
  if (!ss::store_shared_record(ctx, ss::shared_record_to_json(*rotated))) return platform::Err{StartOutcome::NoVault};

  auto ticket = ss::request_ticket(ctx.client, refreshed->token);
  if (!ticket) {
    if (ticket.error() != ss::SigninNetError::Refused) return platform::Err{StartOutcome::Offline};
    (void)ss::delete_shared_record(ctx);
    return platform::Err{StartOutcome::Refused};
  }
  return ss::session_handoff_url(*ticket, ss::sanitize_return_path(start));
}

}  // namespace

std::string startup_handoff(std::string_view start_address) {
  if (!shared_signin_enabled()) {
    signin_log("start: off");
    return std::string(start_address);
  }
  // Dropped after the log line, with its client.
  ss::SigninContext ctx = ss::make_signin_context(ss::signin_dir());
  // Every sign-out made before this start counts as acted on, whatever happens next.
  ss::LAST_SEEN_SIGNED_OUT_AT.exchange(ss::read_signed_out_at(ctx.folder));

  auto first = handoff_under_lock(ctx, start_address);
  if (!first) {
    signin_log("start: own sign-in (" + std::string(outcome_word(first.error())) + ")");
    return std::string(start_address);
  }
  signin_log("start: shared session → ticket hand-off");
  return std::move(*first);
}

}  // namespace velmo::signin
