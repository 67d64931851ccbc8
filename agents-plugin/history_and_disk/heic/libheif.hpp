// HEIC and HEIF photos to JPEG with libheif, in this process: the primary
// image decoded (its rotation and mirroring applied) to RGBA, scaled to 2576
// pixels on the longer side when larger, and encoded as JPEG. Nothing is
// written to disk. Blocking (a large photo takes a second or more): call it
// from the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "agents-plugin/history_and_disk/heic/convert.hpp"

namespace heic {

// The largest photo decoded, in pixels, and the JPEG's quality.
inline constexpr std::uint64_t kMaxDecodedPixels = 64'000'000;
inline constexpr int kJpegQuality = 90;

// The JPEG of the photo at `source`, or nothing when it cannot be read,
// holds no image, is larger than `max_pixels` or does not decode. `width`
// and `height` are the photo's own; `resampled` tells it was scaled down.
std::optional<HeicJpeg> libheif_to_jpeg(std::string_view source, std::uint64_t max_pixels = kMaxDecodedPixels);

// The width and height of the photo at `source`, read from its header (no
// pixel is decoded), or nothing when it cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> libheif_size(std::string_view source);

}  // namespace heic
