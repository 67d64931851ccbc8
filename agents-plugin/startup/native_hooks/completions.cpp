/*
 * Turns a raw bitmap into PNG and puts outcomes into one-shot slots. The bitmap's layout is
 * checked before a pixel is read, its rows are then packed without padding for the encoder, and an
 * encoder error is passed on unchanged.
 */
#include "agents-plugin/startup/native_hooks/completions.hpp"

#include <limits>

#include "agents-plugin/history_and_disk/image/image.hpp"

namespace native_hooks {

SnapshotResult snapshot_png(const std::optional<Bitmap>& bitmap) {
  const auto failed = [] { return SnapshotResult(std::unexpected(std::string("captureFailed"))); };
  if (!bitmap) return failed();
  const Bitmap& b = *bitmap;
  constexpr std::uint64_t kMaxSide = std::numeric_limits<std::uint32_t>::max();
  if (b.bits_per_pixel != 32 || b.samples_per_pixel != 4) return failed();
  if (b.width == 0 || b.height == 0 || b.width > kMaxSide || b.height > kMaxSide) return failed();
  // For width 3 and height 2 with rows 16 bytes apart, row is 12 and the data must hold 1 × 16 +
  // 12 = 28 bytes. The side limit above keeps this product within 64 bits.
  const std::uint64_t row = 4 * b.width;
  if (b.bytes_per_row < row) return failed();
  // the last row need only hold its own pixels
  if (b.data.size() < (b.height - 1) * b.bytes_per_row + row) return failed();

  std::vector<std::uint8_t> rgba;
  rgba.reserve(row * b.height);
  for (std::uint64_t y = 0; y < b.height; ++y) {
    const auto first = b.data.begin() + static_cast<std::ptrdiff_t>(y * b.bytes_per_row);
    rgba.insert(rgba.end(), first, first + static_cast<std::ptrdiff_t>(row));
  }
  const auto width = static_cast<std::uint32_t>(b.width);
  const auto height = static_cast<std::uint32_t>(b.height);
  auto png = image::encode_rgba_png(rgba, width, height);
  if (!png) return std::unexpected(std::move(png.error()));
  return PngSnapshot{std::move(*png), width, height};
}

void deliver_snapshot(const std::optional<Bitmap>& bitmap, const std::weak_ptr<OneShot<SnapshotResult>>& caller) {
  // The PNG is made only when the caller's slot still exists.
  if (const auto slot = caller.lock()) slot->put(snapshot_png(bitmap));
}

void deliver_store_removal(const std::optional<std::string>& error, OneShot<std::expected<void, std::string>>& slot) {
  if (error) slot.put(std::unexpected(*error));
  else slot.put({});
}

}  // namespace native_hooks
