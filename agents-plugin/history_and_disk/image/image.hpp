// Still images in memory: the format of a file's bytes and the size its
// header gives, decoding PNG, JPEG and TIFF to 8-bit RGBA, scaling down with
// a triangle filter, and encoding RGBA as PNG (the application's one PNG
// encoder) or JPEG. Everything here is plain computation on bytes; large
// images take a while, so call it from the blocking pool, never the interface thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace image {

enum class Format { png, jpeg, tiff };

struct Header {
  Format format = Format::png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The format of `bytes` by its signature; nothing for anything but PNG, JPEG
// and TIFF.
std::optional<Format> guess_format(std::span<const std::uint8_t> bytes);

// The format and size from the header alone (no pixel is decoded); nothing
// when the format is unknown or the header unreadable or shows a zero side.
std::optional<Header> read_header(std::span<const std::uint8_t> bytes);

// 8-bit RGBA pixels, row by row, width × height × 4 bytes.
struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Decodes the whole image to RGBA. An image whose header shows more than
// `max_pixels` pixels is refused before anything is decoded.
std::expected<Rgba, std::string> decode_rgba(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

// The image itself when neither side exceeds `max_side`; otherwise a copy
// whose longer side is `max_side` (each side rounded, halves away from zero,
// at least 1), resampled with a triangle filter.
Rgba fit_within(Rgba image, std::uint32_t max_side);

// `image` resampled to `width` × `height` with a triangle filter whose
// support widens with the reduction, each direction on its own.
Rgba resize_triangle(const Rgba& image, std::uint32_t width, std::uint32_t height);

// A PNG file (RGBA, 8 bits a sample, not interlaced) of the pixels, which
// must be width × height × 4 bytes; errors are "failed to PNG-encode
// clipboard image: <encoder's text>".
std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_png(std::span<const std::uint8_t> pixels,
                                                                      std::uint32_t width, std::uint32_t height);

// A baseline JPEG file of the pixels (alpha dropped), which must be width ×
// height × 4 bytes, at `quality` (1-100); errors are "failed to JPEG-encode
// image: <encoder's text>".
std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_jpeg(std::span<const std::uint8_t> pixels,
                                                                       std::uint32_t width, std::uint32_t height,
                                                                       int quality);

// The longest thumbnail side.
inline constexpr std::uint32_t kThumbnailSide = 384;

// A PNG rendition whose longer side is 384 pixels, when the image is larger
// than that, under 64,000,001 pixels, decodes, and the PNG comes out smaller;
// otherwise a copy of `bytes`.
std::vector<std::uint8_t> thumbnail_bytes(std::span<const std::uint8_t> bytes);

}  // namespace image
