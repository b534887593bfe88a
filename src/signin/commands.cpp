#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/app_page.h"
#include "framework/command.h"
#include "framework/tasks.h"
#include "platform/unicode.h"
#include "shared_signin/context.h"
#include "shared_signin/folder.h"
#include "shared_signin/net.h"
#include "shared_signin/record.h"
#include "signin/internal.h"
#include "signin/signin.h"

namespace velmo::signin {
namespace ss = shared_signin;

namespace {

using TaskResult = platform::Result<void, SigninError>;
using RecordTask = TaskResult (*)(std::filesystem::path, std::string);

// Turns a ticket into a client session and stores it as the shared record. The caller
// holds the device lock.
TaskResult adopt_ticket(const ss::SigninContext& ctx, std::string_view ticket) {
  auto session = ss::open_client_session(ctx.client, ticket);
  if (!session) return platform::Err{ss::signin_error_from(session.error())};
  auto record = ss::new_shared_record(session->user_id, session->refresh_token);
  if (!record) return platform::Err{SigninError::NoVault};
  if (!ss::store_shared_record(ctx, ss::shared_record_to_json(*record))) return platform::Err{SigninError::NoVault};
  return {};
}

// The common frame of both tasks: blank check, lock, work, release, one log line.
template <class Work>
TaskResult run_record_task(std::string_view log_name, std::filesystem::path folder, std::string text, SigninError blank,
                           Work work) {
  TaskResult result = [&]() -> TaskResult {
    ss::SigninContext ctx = ss::make_signin_context(std::move(folder));
    if (platform::unicode::trim_white_space(text).empty()) return platform::Err{blank};
    auto lock = ss::acquire_device_lock(ctx.folder, ctx.lock_wait);
    if (!lock) return platform::Err{SigninError::Busy};
    // The page's text is sent exactly as received, untrimmed.
    return work(ctx, std::string_view(text));
  }();
  std::string line(log_name);
  line += ": ";
  line += result ? std::string_view("shared record written") : ss::signin_error_word(result.error());
  signin_log(line);
  return result;
}

// The body of mint and share on the command's task.
void run_record_command(const fw::CommandCall& call, std::string_view key, RecordTask task) {
  auto text = fw::args::string(call, key);
  if (!text) return call.reply.err(std::move(text.error()));
  auto window = fw::calling_window(call);
  if (!window) return call.reply.err(std::move(window.error()));
  if (!velmo::is_app_page(*window)) return call.reply.err("no");
  if (!shared_signin_enabled()) return call.reply.ok(false);

  auto outcome = fw::run_blocking([folder = ss::signin_dir(), text = std::move(*text), task]() mutable {
    return task(std::move(folder), std::move(text));
  });
  if (!outcome) return call.reply.err(std::move(outcome.error()));
  if (!*outcome) return call.reply.err(std::string(ss::signin_error_word(outcome->error())));
  call.reply.ok(true);
}

}  // namespace

TaskResult signin_mint_task(std::filesystem::path folder, std::string access) {
  return run_record_task("mint", std::move(folder), std::move(access), SigninError::BadToken,
                         [](const ss::SigninContext& ctx, std::string_view token) -> TaskResult {
                           auto ticket = ss::request_ticket(ctx.client, token);
                           if (!ticket) return platform::Err{ss::signin_error_from(ticket.error())};
                           return adopt_ticket(ctx, *ticket);
                         });
}

TaskResult signin_adopt_task(std::filesystem::path folder, std::string ticket) {
  return run_record_task("adopt", std::move(folder), std::move(ticket), SigninError::BadTicket, adopt_ticket);
}

void velmo_signin_state(fw::CommandCall call) {
  auto window = fw::calling_window(call);
  if (!window) return call.reply.err(std::move(window.error()));
  if (!velmo::is_app_page(*window)) return call.reply.err("no");
  bool signed_in = false;
  if (shared_signin_enabled()) {
    // A read only: no lock, no request, no marker.
    ss::SigninContext ctx = ss::make_signin_context(ss::signin_dir());
    auto stored = ss::read_shared_record(ctx);
    signed_in = stored && stored->has_value();
  }
  call.reply.ok(fw::Json{{"signed_in", signed_in}});
}

void spawn_signin_mint(fw::CommandCall call) {
  fw::spawn_command_task([call = std::move(call)] { run_record_command(call, "access", signin_mint_task); });
}

void spawn_signin_share(fw::CommandCall call) {
  fw::spawn_command_task([call = std::move(call)] { run_record_command(call, "ticket", signin_adopt_task); });
}

}  // namespace velmo::signin
