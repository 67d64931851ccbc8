/*
 * Paces reads by comparing the time the running total should have taken at the rate with the time
 * spent, and sleeping out the difference.
 */
#include "engine/history/throttle.hpp"

#include <limits>
#include <thread>

namespace history {

void ReadThrottle::add(std::uint64_t n) {
  if (rate_ == 0) return;
  total_ = n > std::numeric_limits<std::uint64_t>::max() - total_ ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total_ + n;
  using Seconds = std::chrono::duration<double>;
  // At a rate of 1,000, a total of 3,000 gives 3 s; with 2 s elapsed the call sleeps 1 s.
  const Seconds target(static_cast<double>(total_) / static_cast<double>(rate_));
  const auto now = std::chrono::steady_clock::now();
  auto elapsed = now - start_ - paused_;
  if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = std::chrono::steady_clock::duration::zero();
  if (target <= elapsed) return;
  // sleep_until resumes after a signal until the deadline is reached.
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(target - elapsed);
  std::this_thread::sleep_until(now + wait);
}

}  // namespace history
