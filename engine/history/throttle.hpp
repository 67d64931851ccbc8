// The byte-rate limiter of one index pass: callers report the bytes they read
// and are put to sleep while the average rate since the start would exceed
// the limit.
#pragma once

#include <chrono>
#include <cstdint>

namespace history {

class ReadThrottle {
 public:
  // `rate` in bytes per second; 0 never sleeps. The clock starts now.
  explicit ReadThrottle(std::uint64_t rate, std::chrono::steady_clock::duration paused = {})
      : rate_(rate), start_(std::chrono::steady_clock::now()), paused_(paused) {}

  // Counts `n` more bytes and sleeps the calling thread for as long as the
  // total is ahead of the rate.
  void add(std::uint64_t n);
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t rate_;                           // bytes per second; 0: no limit
  std::uint64_t total_ = 0;                      // saturating
  std::chrono::steady_clock::time_point start_;  // when the throttle was made
  std::chrono::steady_clock::duration paused_;   // subtracted from the elapsed time
};

}  // namespace history
