// One invoke round trip's own work in the UI process, step by step, for the benchmark's call
// (velmo_app_ready with {} from the main window on the panel site): the message's text taken
// out of WebKit's script value, the arguments read, the page check of the command and the
// reply written. Admission is in bench_acl.
#include <benchmark/benchmark.h>

#include <string>

#include <jsc/jsc.h>

#include "base/app_page.h"
#include "platform/glib_ptr.h"
#include "platform/json.h"
#include "velmo/build_config.h"

namespace {

void BM_InvokeMessageBytes(benchmark::State& state) {
  const std::string message = std::string(32, 'k') + "{}\nvelmo_app_ready";
  const auto context = platform::GPtr<JSCContext>::adopt(jsc_context_new());
  const auto value = platform::GPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), message.c_str()));
  for (auto _ : state) {
    const auto bytes = platform::GPtr<GBytes>::adopt(jsc_value_to_string_as_bytes(value.get()));
    benchmark::DoNotOptimize(bytes.get());
  }
}
BENCHMARK(BM_InvokeMessageBytes);

void BM_InvokeArgumentsRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::json::read("{}"));
}
BENCHMARK(BM_InvokeArgumentsRead);

// is_app_page without the window: the page's address parsed and compared with the built-in
// panel address, parsed once (bench_url's BM_ParsePanelAddress is what that once costs).
void BM_InvokePageCheck(benchmark::State& state) {
  const std::string page(velmo::config::builtin_panel_address);
  const auto panel = velmo::builtin_panel_url();
  if (!panel) {
    state.SkipWithError("the built-in panel address does not parse");
    return;
  }
  for (auto _ : state) {
    auto current = platform::url::Url::parse(page);
    benchmark::DoNotOptimize(current && velmo::on_panel_host(*current, *panel));
  }
}
BENCHMARK(BM_InvokePageCheck);

void BM_InvokeReplyText(benchmark::State& state) {
  const platform::json::Json null_reply;
  for (auto _ : state) benchmark::DoNotOptimize(platform::json::write_compact(null_reply));
}
BENCHMARK(BM_InvokeReplyText);

}  // namespace
