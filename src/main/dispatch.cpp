#include "main/dispatch.h"

#include <string_view>
#include <utility>

#include "base/app_page.h"
#include "framework/tasks.h"
#include "main/speech.h"
#include "main/update.h"
#include "main/window_commands.h"
#include "signin/signin.h"

namespace velmo {
namespace {

using fw::CommandCall;
using platform::Result;
using Json = platform::json::Json;

Result<Json> null_reply(platform::Status status) {
  VELMO_TRY(std::move(status));
  return Json();
}

template <class T>
Result<Json> value_reply(Result<T> result) {
  VELMO_ASSIGN_OR_RETURN(T value, std::move(result));
  return Json(std::move(value));
}

// Each command's arguments are read in the order of the command table; the first failure
// is the reply and the body does not run.

Result<Json> run_tts_speak(const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(auto text, fw::args::string(call, "text"));
  VELMO_ASSIGN_OR_RETURN(auto lang, fw::args::opt_string(call, "lang"));
  VELMO_ASSIGN_OR_RETURN(auto rate, fw::args::opt_number(call, "rate"));
  return null_reply(tts_speak(text, lang, static_cast<float>(rate.value_or(1.0))));
}

Result<Json> run_gate(const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(auto window, fw::calling_window(call));
  if (!is_app_page(window)) return platform::fail("gate: not the application's own page");
  return null_reply(window.show());
}

Result<Json> run_app_ready(const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(auto window, fw::calling_window(call));
  if (!is_app_page(window)) return platform::fail("ready: not the application's own page");
  return Json();
}

Result<Json> run_window_ctl(const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(auto window, fw::calling_window(call));
  VELMO_ASSIGN_OR_RETURN(auto op, fw::args::string(call, "op"));
  VELMO_ASSIGN_OR_RETURN(auto width, fw::args::opt_number(call, "width"));
  VELMO_ASSIGN_OR_RETURN(auto height, fw::args::opt_number(call, "height"));
  return null_reply(velmo_window_ctl(window, op, width, height));
}

Result<Json> run_open_window(const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(auto url, fw::args::string(call, "url"));
  VELMO_ASSIGN_OR_RETURN(auto width, fw::args::opt_number(call, "width"));
  VELMO_ASSIGN_OR_RETURN(auto height, fw::args::opt_number(call, "height"));
  VELMO_ASSIGN_OR_RETURN(auto label, fw::args::opt_string(call, "label"));
  VELMO_ASSIGN_OR_RETURN(auto title, fw::args::opt_string(call, "title"));
  return null_reply(velmo_open_window(call.app, url, width, height, label, title));
}

Result<Json> run_open_app_window(const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(auto url, fw::args::string(call, "url"));
  return null_reply(velmo_open_app_window(url));
}

Result<UpdateSlot*> update_slot(const CommandCall& call) {
  auto* slot = call.app.state_of<UpdateSlot>();
  if (!slot) return platform::fail("update state not registered");
  return slot;
}

Result<Json> run_update_begin(const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(auto filename, fw::args::string(call, "filename"));
  VELMO_ASSIGN_OR_RETURN(auto total, fw::args::opt_u64(call, "total"));
  VELMO_ASSIGN_OR_RETURN(auto slot, update_slot(call));
  return value_reply(velmo_update_begin(*slot, filename, total.value_or(0)));
}

Result<Json> run_update_chunk(const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(auto data, fw::args::string(call, "data"));
  VELMO_ASSIGN_OR_RETURN(auto slot, update_slot(call));
  return value_reply(velmo_update_chunk(*slot, call.app, data));
}

Result<Json> run_update_install(const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(auto slot, update_slot(call));
  return value_reply(velmo_update_install(*slot, call.app));
}

bool reply_now(const CommandCall& call, const Result<Json>& result) {
  call.reply.send(result);
  return true;
}

// The sign-in side takes the call over and replies itself.
bool hand_over(void (*command)(CommandCall), CommandCall call) {
  command(std::move(call));
  return true;
}

// Moves the call into a task that replies when the body ends.
template <Result<Json> (*Body)(const CommandCall&)>
bool reply_from_task(CommandCall call) {
  fw::spawn_command_task([call = std::move(call)] { call.reply.send(Body(call)); });
  return true;
}

}  // namespace

bool dispatch_command(fw::CommandCall call) {
  const std::string_view name = call.name;
  switch (name.size()) {
    case 8:
      if (name == "tts_stop") {
        tts_stop();
        return reply_now(call, Json());
      }
      break;
    case 9:
      if (name == "tts_speak") return reply_now(call, run_tts_speak(call));
      break;
    case 13:
      if (name == "tts_available") return reply_now(call, Json(tts_available()));
      break;
    case 15:
      if (name == "velmo_gate_open" || name == "velmo_gate_show") return reply_now(call, run_gate(call));
      if (name == "velmo_app_ready") return reply_now(call, run_app_ready(call));
      break;
    case 16:
      if (name == "velmo_window_ctl") return reply_from_task<run_window_ctl>(std::move(call));
      break;
    case 17:
      if (name == "velmo_open_window") return reply_from_task<run_open_window>(std::move(call));
      if (name == "velmo_signin_mint") return hand_over(signin::spawn_signin_mint, std::move(call));
      break;
    case 18:
      if (name == "velmo_update_begin") return reply_now(call, run_update_begin(call));
      if (name == "velmo_update_chunk") return reply_now(call, run_update_chunk(call));
      if (name == "velmo_signin_share") return hand_over(signin::spawn_signin_share, std::move(call));
      if (name == "velmo_signin_state") return hand_over(signin::velmo_signin_state, std::move(call));
      break;
    case 19:
      if (name == "velmo_signin_forget") return hand_over(signin::spawn_signin_forget, std::move(call));
      break;
    case 20:
      if (name == "velmo_update_install") return reply_now(call, run_update_install(call));
      break;
    case 21:
      if (name == "velmo_open_app_window") return reply_now(call, run_open_app_window(call));
      break;
    case 24:
      if (name == "velmo_signin_forget_here") return hand_over(signin::spawn_signin_forget_here, std::move(call));
      break;
    default: break;
  }
  return false;
}

bool dispatch_command_shim(fw::CommandCall call) { return dispatch_command(std::move(call)); }

}  // namespace velmo
