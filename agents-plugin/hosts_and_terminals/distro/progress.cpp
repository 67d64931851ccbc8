/*
 * Decides whether an update passes; only an admitted one changes the remembered step and time.
 */
#include "agents-plugin/hosts_and_terminals/distro/progress.hpp"

namespace distro {

bool ProgressCoalescer::admit(std::string_view step, Clock::time_point now) {
  if (last_step_ && *last_step_ == step) {
    // Clamped to zero, so an earlier now cannot give a negative span.
    const Clock::duration since = now > last_time_ ? now - last_time_ : Clock::duration::zero();
    if (since < interval_) return false;
  }
  last_step_.emplace(step);
  last_time_ = now;
  return true;
}

}  // namespace distro
