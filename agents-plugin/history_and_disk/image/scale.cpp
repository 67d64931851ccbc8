/*
 * Resamples RGBA pixels with a triangle filter in two passes, across and then down, and builds
 * size-limited copies and thumbnails on top of that. The weights for a direction depend only on
 * its source and target lengths, so they are worked out once and reused for every row or column.
 * fit_within and thumbnail_bytes choose the target sides, each with its own rounding, and
 * thumbnail_bytes falls back to the original bytes whenever a step fails or gains nothing.
 */
#include <algorithm>
#include <cmath>

#include "agents-plugin/history_and_disk/image/image.hpp"

namespace image {

namespace {

// For each output position of one direction, the first source index and the
// normalised triangle weights of the sources it reads.
struct Taps {
  std::vector<std::size_t> first;
  std::vector<std::size_t> count;
  std::vector<float> weights;  // count[i] weights for output i, back to back
  // Where output i's run begins in `weights`; runs differ in length near the edges, so the
  // position cannot be computed from i.
  std::vector<std::size_t> offset;
};

// Needs src of at least 1. For 8 sources to 2 outputs, ratio and support are 4; output 0 is
// centred at 2.0, spans -2 to 6, and after clamping reads sources 0 to 5 with raw weights .625,
// .875, .875, .625, .375 and .125, which are then divided by their sum, 3.5.
Taps triangle_taps(std::uint32_t src, std::uint32_t dst) {
  Taps taps;
  taps.first.resize(dst);
  taps.count.resize(dst);
  taps.offset.resize(dst);
  const double ratio = static_cast<double>(src) / dst;
  const double widen = std::max(ratio, 1.0);  // support grows when shrinking
  for (std::uint32_t out = 0; out < dst; ++out) {
    const double centre = (out + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - widen));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + widen));
    const std::size_t left = static_cast<std::size_t>(std::clamp<std::int64_t>(lo, 0, src - 1));
    const std::size_t right = static_cast<std::size_t>(std::clamp<std::int64_t>(hi, 1, src));
    taps.first[out] = left;
    taps.offset[out] = taps.weights.size();
    double sum = 0;
    const std::size_t start = taps.weights.size();
    for (std::size_t i = left; i < right; ++i) {
      const double w = std::max(0.0, 1.0 - std::abs((i + 0.5 - centre) / widen));
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {  // a single source right at the edge
      // Drops the zero weights just added, so that offset[out] points at the single 1.0.
      taps.weights.resize(start);
      taps.weights.push_back(1.0F);
      taps.first[out] = std::min<std::size_t>(static_cast<std::size_t>(std::max(0.0, centre)), src - 1);
      taps.count[out] = 1;
      continue;
    }
    // Makes the weights add up to 1 even where the edge cut some off; otherwise borders would
    // darken and opaque alpha would fall below 255.
    for (std::size_t i = start; i < taps.weights.size(); ++i) taps.weights[i] = static_cast<float>(taps.weights[i] / sum);
    taps.count[out] = taps.weights.size() - start;
  }
  return taps;
}

// Rounds rather than truncates, since float sums may land just under a whole number: 199.9999 must
// give 200.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Rgba resize_triangle(const Rgba& image, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t sw = image.width;
  const std::uint32_t sh = image.height;
  // across: sh rows of width outputs, kept as floats
  const Taps across = triangle_taps(sw, width);
  // Keeping floats between the passes avoids rounding twice. For 4000 × 3000 down to 384 wide this
  // holds 3000 × 384 × 4 values.
  std::vector<float> mid(std::size_t{sh} * width * 4);
  for (std::uint32_t y = 0; y < sh; ++y) {
    const std::uint8_t* row = image.pixels.data() + std::size_t{y} * sw * 4;
    float* out = mid.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = across.weights.data() + across.offset[x];
      const std::uint8_t* src = row + across.first[x] * 4;
      for (std::size_t k = 0; k < across.count[x]; ++k) {
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * static_cast<float>(src[k * 4 + c]);
      }
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = acc[c];
    }
  }
  // down: each output row from the rows its taps name
  const Taps down = triangle_taps(sh, height);
  Rgba result{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::vector<float> acc(std::size_t{width} * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0F);
    const float* w = down.weights.data() + down.offset[y];
    for (std::size_t k = 0; k < down.count[y]; ++k) {
      const float* src = mid.data() + (down.first[y] + k) * width * 4;
      // Adds whole rows at a time, so `mid` is read in memory order rather than column by column.
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w[k] * src[i];
    }
    std::uint8_t* out = result.pixels.data() + std::size_t{y} * width * 4;
    for (std::size_t i = 0; i < acc.size(); ++i) out[i] = to_byte(acc[i]);
  }
  return result;
}

Rgba fit_within(Rgba image, std::uint32_t max_side) {
  if (image.width <= max_side && image.height <= max_side) return image;
  const double ratio = static_cast<double>(max_side) / std::max(image.width, image.height);
  const auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(ratio * v)));
  };
  const std::uint32_t w = side(image.width);
  const std::uint32_t h = side(image.height);
  // Happens when raising to 1 undoes the reduction, as for a 1 × 1 image with max_side 0.
  if (w == image.width && h == image.height) return image;
  return resize_triangle(image, w, h);
}

std::vector<std::uint8_t> thumbnail_bytes(std::span<const std::uint8_t> bytes) {
  const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  const auto header = read_header(bytes);
  if (!header) return copy;
  const std::uint64_t pixels = std::uint64_t{header->width} * header->height;
  const std::uint32_t longer = std::max(header->width, header->height);
  // Rejects on header values alone, before the costly decode; 64,000,000 pixels still pass,
  // matching the limit given to decode_rgba.
  if (longer <= kThumbnailSide || pixels >= 64'000'001) return copy;
  auto decoded = decode_rgba(bytes, 64'000'000);
  if (!decoded) return copy;
  const auto side = [&](std::uint32_t v) {
    // Integer rounding to nearest: for 4000 × 3000, (3000 × 384 × 2 + 4000) / 8000 is 288. The
    // work is in 64 bits because the products can exceed 32.
    return static_cast<std::uint32_t>(
        std::max<std::uint64_t>(1, (std::uint64_t{v} * kThumbnailSide * 2 + longer) / (std::uint64_t{longer} * 2)));
  };
  const Rgba small = resize_triangle(*decoded, side(decoded->width), side(decoded->height));
  auto png = encode_rgba_png(small.pixels, small.width, small.height);
  if (!png || png->size() >= bytes.size()) return copy;
  return std::move(*png);
}

}  // namespace image
