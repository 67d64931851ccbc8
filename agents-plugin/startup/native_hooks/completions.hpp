// The web view completions: a view's snapshot made into PNG for the caller
// that waits for it, and the outcome of removing a website data store, each
// handed over once through a one-shot slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace native_hooks {

// A value handed from the main thread to the one thread that waits for it:
// the first put stays, later ones are dropped.
template <class T>
class OneShot {
 public:
  // False when a value was put already.
  bool put(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    ready_.notify_all();
    return true;
  }
  // The value, once it came within `limit`.
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [&] { return value_.has_value(); })) return std::nullopt;
    return value_;
  }

 private:
  std::mutex mutex_;  // guards value_; taken alone
  std::condition_variable ready_;
  std::optional<T> value_;
};

// The bitmap of a snapshot as the platform gives it.
struct Bitmap {
  std::uint64_t bits_per_pixel = 0;
  std::uint64_t samples_per_pixel = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t bytes_per_row = 0;
  std::span<const std::uint8_t> data;  // height rows bytes_per_row apart
};

struct PngSnapshot {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PngSnapshot&) const = default;
};
using SnapshotResult = std::expected<PngSnapshot, std::string>;

// The PNG of a snapshot's bitmap (none: WebKit failed, or the image had no
// bitmap): "captureFailed" unless it is 32-bit RGBA with both sides between
// 1 and 2^32 - 1 and rows of at least 4 × width bytes that the data holds.
SnapshotResult snapshot_png(const std::optional<Bitmap>& bitmap);

// The snapshot completion: the result to the caller, dropped when it is gone.
void deliver_snapshot(const std::optional<Bitmap>& bitmap, const std::weak_ptr<OneShot<SnapshotResult>>& caller);

// The data store removal completion: WebKit's error (none: success) into the slot.
void deliver_store_removal(const std::optional<std::string>& error, OneShot<std::expected<void, std::string>>& slot);

}  // namespace native_hooks
