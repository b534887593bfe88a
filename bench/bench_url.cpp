// The URL parser over the web-platform-tests URL data: ns per URL.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/url.h"
#include "velmo/build_config.h"

namespace {

// The base is parsed while loading, so the timed loop pays only for the input; it stays empty when
// the entry names no string base.
struct Case {
  std::string input;
  std::optional<platform::url::Url> base;
};

std::vector<Case> load_cases() {
  std::ifstream in(VELMO_TESTDATA_DIR "/wpt-url/urltestdata.json");
  std::stringstream text;
  text << in.rdbuf();
  auto data = platform::json::read(text.str());
  std::vector<Case> cases;
  // Text that does not read as a JSON array gives an empty list.
  if (!data || !data->is_array()) return cases;
  for (const auto& entry : *data) {
    if (!entry.is_object() || !entry.contains("input") || !entry["input"].is_string()) continue;
    Case c{entry["input"].get<std::string>(), std::nullopt};
    if (entry.contains("base") && entry["base"].is_string()) {
      auto base = platform::url::Url::parse(entry["base"].get<std::string>());
      // Dropped rather than kept without a base, which would turn a relative input into a
      // different case.
      if (!base) continue;
      c.base = std::move(*base);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

void BM_ParseWptUrls(benchmark::State& state) {
  // The library may call this function several times to settle the iteration count; static keeps
  // the file from being read again.
  static const std::vector<Case> cases = load_cases();
  for (auto _ : state) {
    for (const auto& c : cases)
      benchmark::DoNotOptimize(platform::url::Url::parse(c.input, c.base ? &*c.base : nullptr));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cases.size()));
  // The rate is inverted into seconds per URL: 1000 iterations over 500 cases in 0.1 s give
  // 5,000,000 per second, shown as 200 ns.
  state.counters["per_url"] = benchmark::Counter(static_cast<double>(state.iterations() * cases.size()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseWptUrls);

void BM_ParsePanelAddress(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::url::Url::parse(velmo::config::builtin_panel_address));
}
BENCHMARK(BM_ParsePanelAddress);

}  // namespace
