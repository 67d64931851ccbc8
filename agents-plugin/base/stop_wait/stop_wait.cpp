#include "agents-plugin/base/stop_wait/stop_wait.hpp"

#include <condition_variable>
#include <mutex>

namespace stop_wait {

bool wait_or_stop(std::stop_token stop, std::chrono::milliseconds how_long) {
  if (stop.stop_requested()) return false;
  std::mutex mutex;  // the condition's own; nothing else is guarded
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nothing but the stop wakes the wait early; its answer is the predicate's
  // (false either way), so the stop is read again.
  (void)woken.wait_for(lock, stop, how_long, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace stop_wait
