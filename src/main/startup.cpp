#include "main/startup.h"

#include <pthread.h>

#include <memory>
#include <vector>

#include "base/fatal.h"
#include "cli/cli_modes.h"
#include "framework/app.h"
#include "main/dispatch.h"
#include "main/locale.h"
#include "main/setup.h"
#include "manifest/context.h"
#include "platform/env.h"
#include "platform/os.h"
#include "platform/unicode.h"
#include "platform/url.h"
#include "velmo/build_config.h"

namespace velmo {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// What the start-up thread receives and leaves behind for the main thread.
struct ContextThreadData {
  fw::AssetTable assets;
  std::optional<fw::AppContext> context;
};

fw::AppContext build_context_thread(const fw::AssetTable& assets) { return manifest::build_context(assets); }

void* context_thread_main(void* arg) {
  auto* data = static_cast<ContextThreadData*>(arg);
  data->context.emplace(build_context_thread(data->assets));
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and joins it at once.
fw::AppContext build_context_on_startup_thread(fw::AssetTable assets) {
  ContextThreadData data{assets, std::nullopt};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &data);
    pthread_attr_destroy(&attr);
    if (rc == 0) rc = pthread_join(thread, nullptr);
  }
  if (rc != 0 || !data.context) fatal_stop("unable to create thread with 8MiB stack: " + platform::os::error_text(rc));
  return std::move(*data.context);
}

// A value that is not UTF-8 counts as unset, as for every variable the program reads.
void set_switch_when_absent(const char* name) {
  if (!platform::env::text(name)) set_env_flag(name);
}

}  // namespace

void set_env_flag(const char* name) {
  if (auto set = platform::env::set(name, "1"); !set)
    fatal_stop("unable to set " + std::string(name) + ": " + set.error());
}

std::string start_address_for(std::optional<std::string_view> first_argument) {
  const std::string builtin(config::builtin_panel_address);
  if (!first_argument || !platform::unicode::is_valid_utf8(*first_argument)) return builtin;
  auto argument = platform::url::Url::parse(*first_argument);
  auto panel = platform::url::Url::parse(builtin);
  if (!argument || !panel) return builtin;
  if (argument->scheme() == "https" && argument->has_host() && panel->has_host() &&
      argument->hostname() == panel->hostname())
    return std::string(*first_argument);
  return builtin;
}

void run_shell(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  run_signin_cli_modes(args);  // ends the process when a mode flag is present

  set_switch_when_absent("WEBKIT_DISABLE_DMABUF_RENDERER");
  set_switch_when_absent("WEBKIT_DISABLE_COMPOSITING_MODE");

  auto start_address = std::make_shared<const std::string>(
      start_address_for(args.size() > 1 ? std::optional<std::string_view>(args[1]) : std::nullopt));
  args.clear();
  args.shrink_to_fit();

  SetupCapture capture{window_title_for_locale(), std::move(start_address)};

  fw::AppBuilder builder;
  builder.invoke_handler(dispatch_command_shim);
  builder.setup([capture = std::move(capture)](fw::RunningApp& app) mutable {
    return setup_main_window(app, std::move(capture));
  });
  auto app = builder.build(build_context_on_startup_thread(manifest::embedded_assets()));
  if (!app) fatal_stop("error while running velmo desktop shell: " + app.error());
  app->run();
}

}  // namespace velmo
