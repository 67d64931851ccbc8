/*
 * Opens a photo with libheif, checks its size from the header, decodes it to RGBA, scales it when
 * needed and encodes a JPEG. Both public functions begin with the same open step; the size query
 * stops there, while the conversion goes on to the pixels. Any failed step gives nothing, and the
 * owning pointers release what libheif handed out.
 */
#include "agents-plugin/history_and_disk/heic/libheif.hpp"

#include <libheif/heif.h>

#include <chrono>
#include <memory>
#include <string>

#include "agents-plugin/history_and_disk/image/image.hpp"

namespace heic {

namespace {

using LhClock = std::chrono::steady_clock;

constexpr std::uint32_t kLhLongestSide = 2576;
constexpr std::size_t kLhMaxJpegBytes = 26'214'400;

struct LhContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct LhHandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct LhImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};

// The photo at `source` read (its header, no pixel decoded) and its primary
// image; the context must outlive the handle.
struct LhPrimary {
  // Declared before the handle, so it is destroyed after it.
  std::unique_ptr<heif_context, LhContextFree> ctx;
  std::unique_ptr<heif_image_handle, LhHandleFree> handle;
};

std::optional<LhPrimary> lh_primary(std::string_view source) {
  LhPrimary p{std::unique_ptr<heif_context, LhContextFree>(heif_context_alloc()), nullptr};
  if (!p.ctx) return std::nullopt;
  // libheif takes a null-terminated path, which a string_view does not promise.
  const std::string path(source);
  if (heif_context_read_from_file(p.ctx.get(), path.c_str(), nullptr).code != heif_error_Ok) return std::nullopt;
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(p.ctx.get(), &raw_handle).code != heif_error_Ok) return std::nullopt;
  p.handle.reset(raw_handle);
  return p;
}

}  // namespace

std::optional<HeicJpeg> libheif_to_jpeg(std::string_view source, std::uint64_t max_pixels) {
  const auto start = LhClock::now();
  auto primary = lh_primary(source);
  if (!primary) return std::nullopt;
  const auto& handle = primary->handle;
  const int w = heif_image_handle_get_width(handle.get());
  const int h = heif_image_handle_get_height(handle.get());
  // the size is refused before a pixel is decoded
  if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) > max_pixels) return std::nullopt;

  heif_image* raw_image = nullptr;
  // Without decoding options libheif applies the file's rotation and mirroring, so the pixels come
  // out as shown.
  if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
      heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<heif_image, LhImageFree> decoded(raw_image);
  // Measured again on the decoded image, since the buffer below is sized and filled from these
  // numbers.
  const int dw = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  const int dh = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr || dw <= 0 || dh <= 0 || stride < dw * 4) return std::nullopt;

  image::Rgba rgba;
  rgba.width = static_cast<std::uint32_t>(dw);
  rgba.height = static_cast<std::uint32_t>(dh);
  rgba.pixels.resize(std::size_t(dw) * std::size_t(dh) * 4);
  // Rows are copied one by one because libheif may pad them: at width 3 and a stride of 16, 12
  // bytes are taken from each row and the next starts at byte 16. The result has no gaps.
  for (int y = 0; y < dh; ++y) {
    const std::uint8_t* from = plane + std::size_t(y) * std::size_t(stride);
    std::copy(from, from + std::size_t(dw) * 4, rgba.pixels.begin() + std::ptrdiff_t(std::size_t(y) * dw * 4));
  }
  // Frees libheif's copy before scaling and encoding; at 64,000,000 pixels it holds at least 256
  // MB.
  decoded.reset();

  HeicJpeg out;
  // Taken before scaling replaces `rgba`, so a 2578 × 16 photo reports 2578 although its JPEG is
  // 2576 wide.
  out.width = rgba.width;
  out.height = rgba.height;
  if (std::max(rgba.width, rgba.height) > kLhLongestSide) {
    rgba = image::fit_within(std::move(rgba), kLhLongestSide);
    out.resampled = true;
  }
  auto jpeg = image::encode_rgba_jpeg(rgba.pixels, rgba.width, rgba.height, kJpegQuality);
  if (!jpeg || jpeg->empty() || jpeg->size() > kLhMaxJpegBytes) return std::nullopt;
  out.jpeg.assign(jpeg->begin(), jpeg->end());
  out.transcode_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(LhClock::now() - start).count());
  return out;
}

// The handle's size already counts the rotation: a photo stored 64 × 48 and turned a quarter gives
// 48 × 64. No pixel limit applies here.
std::optional<std::pair<std::uint32_t, std::uint32_t>> libheif_size(std::string_view source) {
  auto primary = lh_primary(source);
  if (!primary) return std::nullopt;
  const int w = heif_image_handle_get_width(primary->handle.get());
  const int h = heif_image_handle_get_height(primary->handle.get());
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace heic
