// Build-time tool: decodes an image with gdk-pixbuf into raw RGBA (8 bits per channel,
// rows top to bottom, no padding) and writes the pixels as a C++ source. The image must
// have exactly the given size.  Usage: embed_icon IMAGE OUTPUT.cpp FUNCTION WIDTH HEIGHT
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "byte_source.h"
#include "platform/glib_ptr.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s IMAGE OUTPUT.cpp FUNCTION WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const int want_w = std::atoi(argv[4]), want_h = std::atoi(argv[5]);

  platform::GPtr<GError> error;
  auto image = platform::GPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(argv[1], error.out()));
  if (!image) {
    std::fprintf(stderr, "cannot decode %s: %s\n", argv[1], error ? error->message : "");
    return 1;
  }
  if (!gdk_pixbuf_get_has_alpha(image.get())) {
    image = platform::GPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(image.get(), FALSE, 0, 0, 0));
  }
  const int w = gdk_pixbuf_get_width(image.get()), h = gdk_pixbuf_get_height(image.get());
  if (w != want_w || h != want_h) {
    std::fprintf(stderr, "%s is %dx%d, expected %dx%d\n", argv[1], w, h, want_w, want_h);
    return 1;
  }
  if (gdk_pixbuf_get_colorspace(image.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(image.get()) != 8 || gdk_pixbuf_get_n_channels(image.get()) != 4) {
    std::fprintf(stderr, "%s does not decode to 8-bit RGBA\n", argv[1]);
    return 1;
  }

  const int stride = gdk_pixbuf_get_rowstride(image.get());
  const guint8* data = gdk_pixbuf_read_pixels(image.get());
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  std::vector<std::uint8_t> pixels;
  pixels.reserve(row * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    const guint8* line = data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    pixels.insert(pixels.end(), line, line + row);
  }
  return manifest_tools::write_byte_source(argv[2], argv[3], argv[1], pixels) ? 0 : 1;
}
