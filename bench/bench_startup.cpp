// The shell's own start-up work before the toolkit starts, which the bare program does not
// do: the start address, the window title and the application context (built on the
// start-up thread while the main thread waits).
#include <benchmark/benchmark.h>

#include <string>

#include "main/locale.h"
#include "main/startup.h"
#include "manifest/context.h"
#include "velmo/build_config.h"

namespace {

void BM_StartAddress(benchmark::State& state) {
  const std::string argument(velmo::config::builtin_panel_address);
  for (auto _ : state) benchmark::DoNotOptimize(velmo::start_address_for(argument));
}
BENCHMARK(BM_StartAddress);

void BM_WindowTitle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velmo::window_title_for_locale());
}
BENCHMARK(BM_WindowTitle);

void BM_BuildContext(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(manifest::build_context(manifest::embedded_assets()));
}
BENCHMARK(BM_BuildContext)->Unit(benchmark::kMicrosecond);

}  // namespace
