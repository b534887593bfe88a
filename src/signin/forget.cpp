#include <filesystem>
#include <string>
#include <utility>

#include "base/app_page.h"
#include "framework/command.h"
#include "framework/tasks.h"
#include "platform/url.h"
#include "shared_signin/context.h"
#include "shared_signin/folder.h"
#include "signin/internal.h"
#include "signin/signin.h"
#include "velmo/build_config.h"

namespace velmo::signin {
namespace ss = shared_signin;

platform::Result<bool, SigninError> signin_forget_task(std::filesystem::path folder) {
  auto outcome = [&] {
    ss::SigninContext ctx = ss::make_signin_context(std::move(folder));
    return ss::forget_everywhere(ctx);
  }();
  if (!outcome) {
    signin_log("forget: " + std::string(ss::signin_error_word(outcome.error())));
  } else {
    signin_log(*outcome ? "forget: record removed" : "forget: no record");
  }
  return outcome;
}

platform::Result<bool> forget_shared() {
  if (!shared_signin_enabled()) return false;
  VELMO_ASSIGN_OR_RETURN(auto outcome,
                         fw::run_blocking([folder = ss::signin_dir()] { return signin_forget_task(folder); }));
  if (!outcome) return platform::fail(std::string(ss::signin_error_word(outcome.error())));
  return outcome.value();
}

namespace {
void reply_with(const fw::CommandCall& call, const platform::Result<bool>& result) {
  if (result) {
    call.reply.ok(*result);
  } else {
    call.reply.err(result.error());
  }
}
}  // namespace

void spawn_signin_forget(fw::CommandCall call) {
  fw::spawn_command_task([call = std::move(call)] { reply_with(call, forget_shared()); });
}

void spawn_signin_forget_here(fw::CommandCall call) {
  fw::spawn_command_task([call = std::move(call)] {
    auto window = fw::calling_window(call);
    if (!window) return call.reply.err(std::move(window.error()));
    if (!velmo::is_app_page(*window)) return call.reply.err("no");
    auto forgotten = forget_shared();
    if (!forgotten) return call.reply.err(std::move(forgotten.error()));

    // This sign-out is our own: the watcher and the focus check must not act on it again.
    ss::LAST_SEEN_SIGNED_OUT_AT.exchange(ss::read_signed_out_at(ss::signin_dir()));
    signin_log("forget: this app clears its cookies now");
    fw::WebViewHandle page = window->webview();
    (void)page.clear_browsing_data();
    // The built-in panel address, not a start address chosen on the command line.
    if (auto panel = platform::url::Url::parse(velmo::config::builtin_panel_address)) (void)page.navigate(*panel);
    call.reply.ok(*forgotten);
  });
}

}  // namespace velmo::signin
