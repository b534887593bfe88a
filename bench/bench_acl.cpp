// Admission of one command call against the real access table (ns per call), for an
// admitted call from the main window, one from a page-opened window on a deeper host, and a
// refused one.
#include <benchmark/benchmark.h>

#include <string>

#include "framework/acl.h"
#include "manifest/context.h"
#include "velmo/build_config.h"

namespace {

void admit(benchmark::State& state, const char* command, const char* label, const std::string& address, bool admitted) {
  static const fw::AppContext context = manifest::build_context(manifest::embedded_assets());
  auto page = platform::url::Url::parse(address);
  if (!page) {
    state.SkipWithError("address does not parse");
    return;
  }
  const fw::PageOrigin origin{false, &*page};
  if (fw::admit_command(*context.access_table, command, label, label, origin).ok() != admitted) {
    state.SkipWithError("the table judges this call otherwise than the benchmark expects");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(fw::admit_command(*context.access_table, command, label, label, origin));
}

void BM_AdmitMainOnPanel(benchmark::State& state) {
  admit(state, "velmo_window_ctl", "main", std::string(velmo::config::builtin_panel_address), true);
}
BENCHMARK(BM_AdmitMainOnPanel);

void BM_AdmitTesselOnDeepHost(benchmark::State& state) {
  admit(state, "plugin:window|inner_size", "velmo-tessel-7",
        "https://a.b." + std::string(velmo::config::maker_domain) + "/x", true);
}
BENCHMARK(BM_AdmitTesselOnDeepHost);

void BM_RefuseForeignLabel(benchmark::State& state) {
  admit(state, "tts_speak", "velmo-game", std::string(velmo::config::panel_origin) + "/", false);
}
BENCHMARK(BM_RefuseForeignLabel);

}  // namespace
