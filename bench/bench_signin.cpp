// The sign-in library's text work: the record reader and the hand-off address pieces.
#include <benchmark/benchmark.h>

#include <string>

#include "shared_signin/handoff.h"
#include "shared_signin/record.h"
#include "velmo/build_config.h"

namespace {

// Built once before the benchmarks run, so the timed loop holds the parse alone and not the making
// of this string.
const std::string kRecord =
    R"({"v":1,"user_id":"u-1234567890","refresh_token":"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-._~+/=","updated_at":1767225600000})";

void BM_ParseSharedRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shared_signin::parse_shared_record(kRecord));
}
BENCHMARK(BM_ParseSharedRecord);

void BM_PctEncode(benchmark::State& state) {
  const std::string path = "/app/sentrix?standalone=1&sv=1.0.0.13#top";
  for (auto _ : state) benchmark::DoNotOptimize(shared_signin::pct_encode(path));
  // Throughput counts the input, 41 bytes per iteration, whatever the length of the encoded
  // result.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * path.size()));
}
BENCHMARK(BM_PctEncode);

void BM_SanitizeReturnPath(benchmark::State& state) {
  // The result is kept from being optimised away but not compared with anything, so the figure is
  // the cost of whichever path this address takes.
  for (auto _ : state)
    benchmark::DoNotOptimize(shared_signin::sanitize_return_path(velmo::config::builtin_panel_address));
}
BENCHMARK(BM_SanitizeReturnPath);

}  // namespace
