/*
 * Draws an RGB gradient in memory, encodes it as HEVC through libheif and writes it to a file.
 * Each libheif object goes into a unique_ptr with its own release function as soon as it is made,
 * so an early return with an error text frees what exists by then.
 */
#include "agents-plugin/history_and_disk/heic/fixtures.hpp"

#include <libheif/heif.h>

#include <memory>

// libx265 keeps its encoder's start-up allocations for the life of the
// process; a program that makes photos with it links this, so the leak
// checker does not report them. (One definition a program: a test program
// that links testing/gtk_leaks.cpp cannot link these fixtures too.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace heic_fixtures {

namespace {

// The message may be null, from which a std::string must not be built.
std::string fx_error(const heif_error& e) { return e.message ? e.message : "libheif error"; }

}  // namespace

std::expected<void, std::string> write_heic(const std::filesystem::path& path, std::uint32_t width,
                                            std::uint32_t height, bool turned) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  heif_encoder* raw_encoder = nullptr;
  if (auto e = heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder); e.code) {
    return std::unexpected(fx_error(e));
  }
  std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder(raw_encoder, heif_encoder_release);
  heif_encoder_set_lossy_quality(encoder.get(), 80);
  heif_image* raw_image = nullptr;
  if (auto e = heif_image_create(int(width), int(height), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw_image);
      e.code) {
    return std::unexpected(fx_error(e));
  }
  std::unique_ptr<heif_image, void (*)(const heif_image*)> img(raw_image, heif_image_release);
  if (auto e = heif_image_add_plane(img.get(), heif_channel_interleaved, int(width), int(height), 8); e.code) {
    return std::unexpected(fx_error(e));
  }
  // The stride is the bytes from one row to the next and may exceed width × 3, so rows are
  // addressed through it.
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img.get(), heif_channel_interleaved, &stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = plane + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 3;
      // Runs from 0 to 255 across the row: at width 64, x = 63 gives 255 and x = 31 gives 125. A
      // side of one pixel divides by 1 instead of 0.
      p[0] = static_cast<std::uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = 128;
    }
  }
  heif_image_handle* raw_handle = nullptr;
  std::unique_ptr<heif_encoding_options, void (*)(heif_encoding_options*)> options(heif_encoding_options_alloc(),
                                                                                   heif_encoding_options_free);
  // Recorded as an orientation in the file, with the pixels left as drawn: 64 × 48 is then shown
  // as 48 × 64.
  if (turned) options->image_orientation = heif_orientation_rotate_90_cw;
  if (auto e = heif_context_encode_image(ctx.get(), img.get(), encoder.get(), options.get(), &raw_handle); e.code) {
    return std::unexpected(fx_error(e));
  }
  // The encoded image stays in the context, which the write below uses; the handle is not needed
  // for it.
  heif_image_handle_release(raw_handle);
  if (auto e = heif_context_write_to_file(ctx.get(), path.c_str()); e.code) return std::unexpected(fx_error(e));
  return {};
}

}  // namespace heic_fixtures
