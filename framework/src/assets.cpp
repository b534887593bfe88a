/*
 * Finds embedded assets by exact path and unpacks them on demand. Each get() decodes the stored
 * bytes anew into a buffer the caller owns, with nothing cached, while iterate() hands out the
 * compressed bytes as they are.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "framework/context.h"

namespace fw {

namespace {

// The whole stream must decode and nothing may follow it; a damaged asset reads as none.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  for (;;) {
    // With no output space offered, the decoder keeps the output in its own buffer and TakeOutput
    // lends it. That chunk lasts only until the next decoder call, so it is copied at once.
    std::size_t avail_out = 0;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, nullptr, nullptr);
    std::size_t produced = 0;
    const std::uint8_t* chunk = BrotliDecoderTakeOutput(decoder.get(), &produced);
    out.insert(out.end(), chunk, chunk + produced);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    // All input was offered at the start, so a request for more means a truncated stream and fails
    // like an error.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  const auto it = std::ranges::find(assets_, path, &EmbeddedAsset::path);
  if (it == assets_.end()) return std::nullopt;
  return brotli_decompress(it->compressed);
}

void AssetTable::iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const {
  for (const EmbeddedAsset& asset : assets_) fn(asset.path, asset.compressed);
}

PageHashes AssetTable::page_hashes(std::string_view) const { return {}; }

}  // namespace fw
