// The update chunk path inside the shell, stage by stage: the Base64 reader on 1 MiB of text
// (MB/s of input; bench/run.sh prints the machine's `base64 -d` on the same data beside it),
// then, for a chunk of 1 MiB of installer bytes as a page sends it, the taking of the call's
// message text out of WebKit's script value, the reading of the call's JSON arguments, the
// argument reader's copy of "data", and the append to the download file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <jsc/jsc.h>

#include "framework/command.h"
#include "main/update.h"
#include "platform/env.h"
#include "platform/glib_ptr.h"
#include "platform/json.h"

namespace {

// Standard Base64 of decoded_size pseudo-random bytes, padded.
std::string base64_text(std::size_t decoded_size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::string out;
  out.reserve((decoded_size + 2) / 3 * 4);
  for (std::size_t done = 0; done < decoded_size; done += 3) {
    const std::size_t n = std::min<std::size_t>(3, decoded_size - done);
    const std::uint32_t v = (rng() & 0xffffff) & (0xffffffu << (8 * (3 - n)));
    for (std::size_t i = 0; i < 4; ++i) out.push_back(i <= n ? kAlphabet[(v >> (18 - 6 * i)) & 63] : '=');
  }
  return out;
}

constexpr std::size_t kTextMibDecoded = 768 << 10;  // 1 MiB of Base64 text
constexpr std::size_t kChunkDecoded = 1 << 20;      // one update chunk from the bench page

const std::string& chunk_text() {
  static const std::string text = base64_text(kChunkDecoded);
  return text;
}

void BM_Base64DecodeChunk(benchmark::State& state) {
  const std::string text = base64_text(kTextMibDecoded);
  for (auto _ : state) benchmark::DoNotOptimize(velmo::base64_decode_chunk(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeChunk);

// The layer takes the message's text out of WebKit's script value as UTF-8 bytes.
void BM_ChunkMessageBytes(benchmark::State& state) {
  const std::string message = std::string(32, 'k') + R"({"data":")" + chunk_text() + "\"}\nvelmo_update_chunk";
  const auto context = platform::GPtr<JSCContext>::adopt(jsc_context_new());
  const auto text = platform::GPtr<GBytes>::adopt(g_bytes_new_static(message.data(), message.size()));
  const auto value = platform::GPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context.get(), text.get()));
  for (auto _ : state) {
    const auto bytes = platform::GPtr<GBytes>::adopt(jsc_value_to_string_as_bytes(value.get()));
    benchmark::DoNotOptimize(bytes.get());
  }
}
BENCHMARK(BM_ChunkMessageBytes)->Unit(benchmark::kMillisecond);

void BM_ChunkArgumentsRead(benchmark::State& state) {
  const std::string args = R"({"data":")" + chunk_text() + R"("})";
  for (auto _ : state) benchmark::DoNotOptimize(platform::json::read(args));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK(BM_ChunkArgumentsRead)->Unit(benchmark::kMillisecond);

void BM_ChunkArgumentString(benchmark::State& state) {
  fw::CommandCall call;
  call.name = "velmo_update_chunk";
  call.payload = platform::json::Json{{"data", chunk_text()}};
  for (auto _ : state) benchmark::DoNotOptimize(fw::args::string(call, "data"));
}
BENCHMARK(BM_ChunkArgumentString)->Unit(benchmark::kMillisecond);

// The update folder's parent for this run: a fresh folder that TMPDIR names, removed at exit.
struct BenchTemp {
  std::string path;
  BenchTemp() {
    const char* base = std::getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/velmo-bench.XXXXXX";
    if (!::mkdtemp(path.data()) || !platform::env::set("TMPDIR", path.c_str())) path.clear();
  }
  ~BenchTemp() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Decode, lock, reopen the file in append mode, write, close; the download starts over every
// 64 chunks so that the file stays small.
void BM_AppendUpdateChunk(benchmark::State& state) {
  static const BenchTemp temp;
  if (temp.path.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  velmo::UpdateSlot slot;
  std::int64_t since_begin = 64;
  for (auto _ : state) {
    if (since_begin == 64) {
      state.PauseTiming();
      if (!velmo::velmo_update_begin(slot, "bench.deb", 0)) state.SkipWithError("begin failed");
      since_begin = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(velmo::append_update_chunk(slot, chunk_text()));
    ++since_begin;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkDecoded));
}
BENCHMARK(BM_AppendUpdateChunk)->Unit(benchmark::kMillisecond);

}  // namespace
