/*
 * Turns dropped files and clipboard pixels into image bytes ready to use, with the source size and
 * step timings. Dropped files go from a size check and a read to prepare_dropped_paste_image,
 * which converts HEIC, shrinks oversized pictures to PNG, and otherwise hands back the bytes it
 * was given. Trouble while shrinking is therefore not an error there; errors come from loading the
 * file. Clipboard pixels have no original file to fall back on, so a failed encode is reported.
 */
#include "agents-plugin/history_and_disk/image_prepare/prepare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "agents-plugin/history_and_disk/image/image.hpp"
#include "kit/posix_file.hpp"

namespace image {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the system time cannot make a duration negative.
std::uint64_t pr_ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string pr_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The fallback result: `scaled` and the timings keep their defaults, and a size of 0 × 0 means
// that no header could be read.
PreparedImage pr_as_given(std::vector<std::uint8_t> bytes, std::string_view ext, std::uint32_t w = 0,
                          std::uint32_t h = 0) {
  PreparedImage p;
  p.bytes = std::move(bytes);
  p.ext = std::string(ext);
  p.src_w = w;
  p.src_h = h;
  return p;
}

}  // namespace

PreparedImage prepare_dropped_paste_image(std::vector<std::uint8_t> bytes, std::string_view ext,
                                          std::string_view path, const PrepareEnv& env) {
  const std::string lower = pr_lower(ext);
  if (lower == "heic" || lower == "heif") {
    const heic::Converter& converter = env.heic ? *env.heic : heic::system_converter();
    // The converter works from the path, not from `bytes`. If it fails, control falls through to
    // the header check, which goes by content and not by `ext`.
    if (auto jpeg = converter.to_jpeg(path)) {
      PreparedImage p;
      p.bytes.assign(jpeg->jpeg.begin(), jpeg->jpeg.end());
      p.ext = "jpg";
      p.src_w = jpeg->width.value_or(0);
      p.src_h = jpeg->height.value_or(0);
      p.scaled = jpeg->resampled;
      p.transcode_ms = jpeg->transcode_ms;
      return p;
    }
  }
  const auto header = read_header(bytes);
  if (!header) return pr_as_given(std::move(bytes), ext);
  const std::uint32_t w = header->width;
  const std::uint32_t h = header->height;
  // The product is taken in 64 bits, as two 32-bit sides can overflow. Both tests use the header
  // only, so small and enormous images skip decoding.
  if (std::uint64_t{w} * h > kMaxScalePixels || std::max(w, h) <= kMaxSide) {
    return pr_as_given(std::move(bytes), ext, w, h);
  }
  const auto scale_start = Clock::now();
  auto decoded = decode_rgba(bytes, kMaxScalePixels);
  // `bytes` is moved only in return statements, because it stays the fallback and the size to beat
  // until the PNG has been accepted.
  if (!decoded) return pr_as_given(std::move(bytes), ext, w, h);
  const std::uint32_t dw = decoded->width;
  const std::uint32_t dh = decoded->height;
  Rgba fitted = fit_within(std::move(*decoded), kMaxSide);
  if (fitted.width == dw && fitted.height == dh) return pr_as_given(std::move(bytes), ext, w, h);
  // Covers decoding as well as resampling, as the clock started before decode_rgba.
  const std::uint64_t scale_ms = pr_ms_since(scale_start);
  const auto encode_start = Clock::now();
  auto png = encode_rgba_png(fitted.pixels, fitted.width, fitted.height);
  const std::uint64_t encode_ms = pr_ms_since(encode_start);
  // A PNG no smaller than the input is dropped, which can happen when a photo arrives as a compact
  // JPEG.
  if (!png || png->size() >= bytes.size()) return pr_as_given(std::move(bytes), ext, w, h);
  PreparedImage p;
  p.bytes = std::move(*png);
  p.ext = "png";
  p.src_w = dw;
  p.src_h = dh;
  p.scaled = true;
  p.scale_ms = scale_ms;
  p.encode_ms = encode_ms;
  return p;
}

std::expected<PreparedImage, std::string> load_dropped_image(std::string_view path, std::string_view ext,
                                                             const PrepareEnv& env) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(std::string("cannot stat dropped file: ") + std::strerror(errno));
  // Refuses a large file before reading it. read_image_file applies the limit again, as the file
  // may change between the two steps.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) return std::unexpected(std::string(kTooLarge));
  auto bytes = read_image_file(path, kMaxImageFileBytes);
  if (!bytes) {
    // The size error is passed on without a prefix, so both checks give the same text.
    if (bytes.error() == kTooLarge) return std::unexpected(std::move(bytes.error()));
    return std::unexpected("cannot read dropped file: " + bytes.error());
  }
  return prepare_dropped_paste_image(std::move(*bytes), ext, path, env);
}

// A file of exactly `limit` bytes is accepted. The limit applies after the whole file has been
// read, so check the size first, as load_dropped_image does, to avoid loading a huge one.
std::expected<std::vector<std::uint8_t>, std::string> read_image_file(std::string_view path, std::uint64_t limit) {
  auto bytes = kit::read_regular_file(std::string(path));
  if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error())));
  // a file that grew past the limit after its size was checked is not taken
  if (bytes->size() > limit) return std::unexpected(std::string(kTooLarge));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::expected<PreparedImage, std::string> clipboard_png(ClipboardImage image, std::uint64_t clip_ms) {
  // The length must match the sides exactly, since the scaler indexes the pixels by width and
  // height without checking.
  if (image.width == 0 || image.height == 0 || image.pixels.empty() ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected(std::string(kNoClipboardImage));
  }
  PreparedImage p;
  p.ext = "png";
  p.src_w = image.width;
  p.src_h = image.height;
  p.clip_ms = clip_ms;
  // Takes over the pixel buffer without copying; image.pixels must not be used after this, so the
  // source sides were recorded first.
  Rgba rgba{image.width, image.height, std::move(image.pixels)};
  if (std::max(rgba.width, rgba.height) > kMaxSide) {
    const auto scale_start = Clock::now();
    rgba = fit_within(std::move(rgba), kMaxSide);
    if (rgba.width != p.src_w || rgba.height != p.src_h) {
      p.scaled = true;
      p.scale_ms = pr_ms_since(scale_start);
    }
  }
  const auto encode_start = Clock::now();
  auto png = encode_rgba_png(rgba.pixels, rgba.width, rgba.height);
  if (!png) return std::unexpected(std::move(png.error()));
  p.encode_ms = pr_ms_since(encode_start);
  // The PNG is kept whatever its size, unlike for dropped files, as there are no original file
  // bytes to compare with.
  p.bytes = std::move(*png);
  return p;
}

}  // namespace image
