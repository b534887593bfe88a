// Build-time tool: compresses a file with Brotli (best quality) and writes the compressed
// bytes as a C++ source.  Usage: embed_brotli INPUT OUTPUT.cpp FUNCTION
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "byte_source.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT.cpp FUNCTION\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<std::uint8_t> input(std::istreambuf_iterator<char>(in), {});

  std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(input.size()));
  std::size_t size = compressed.size();
  if (compressed.empty() || !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                                   input.size(), input.data(), &size, compressed.data())) {
    std::fprintf(stderr, "brotli compression of %s failed\n", argv[1]);
    return 1;
  }
  compressed.resize(size);
  return manifest_tools::write_byte_source(argv[2], argv[3], argv[1], compressed) ? 0 : 1;
}
