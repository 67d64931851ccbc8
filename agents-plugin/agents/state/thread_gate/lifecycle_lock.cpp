/*
 * Shared and exclusive takers wait on separate condition variables over one mutex, and each
 * release chooses whom to wake, a waiting exclusive taker first.
 */
#include "agents-plugin/agents/state/thread_gate/lifecycle_lock.hpp"

namespace thread_gate {

void LifecycleLock::lock() {
  std::unique_lock guard(mutex_);
  // Counted before the wait, so shared takers arriving from here on are held back.
  ++writers_waiting_;
  writers_cv_.wait(guard, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool LifecycleLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void LifecycleLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    writer_ = false;
    // Shared takers would only go back to waiting here; the unlock that finds no exclusive taker
    // waiting wakes them.
    if (writers_waiting_ != 0) {
      writers_cv_.notify_one();
      return;
    }
  }
  readers_cv_.notify_all();
}

void LifecycleLock::lock_shared() {
  std::unique_lock guard(mutex_);
  // a waiting exclusive taker goes first
  readers_cv_.wait(guard, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

bool LifecycleLock::try_lock_shared() {
  std::lock_guard guard(mutex_);
  if (writer_ || writers_waiting_ != 0) return false;
  ++readers_;
  return true;
}

void LifecycleLock::unlock_shared() {
  std::lock_guard guard(mutex_);
  if (--readers_ == 0 && writers_waiting_ != 0) writers_cv_.notify_one();
}

}  // namespace thread_gate
