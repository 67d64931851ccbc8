// An agent's lifecycle lock: a read-write lock that guards no data and
// prefers writers. Sends, spawns, shells and command runs of one agent hold
// it shared; removal, move and harness change hold it exclusive. While an
// exclusive taker waits, a shared taker that arrives later waits behind it
// (glibc's std::shared_mutex lets it pass, so a stream of sends could keep a
// removal out for good).
//
// Meets SharedMutex: use it with std::unique_lock and std::shared_lock. Not
// recursive: a thread that holds it in either mode must not take it again.
// Every wait blocks; take it on a plain thread or the blocking pool, never on
// an Asio thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace thread_gate {

class LifecycleLock {
 public:
  LifecycleLock() = default;
  LifecycleLock(const LifecycleLock&) = delete;
  LifecycleLock& operator=(const LifecycleLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  // A leaf, held only to read or change the three counts below, never while
  // the caller works under the lifecycle lock.
  std::mutex mutex_;
  std::condition_variable readers_cv_;  // shared takers wait here
  std::condition_variable writers_cv_;  // exclusive takers wait here
  std::uint32_t readers_ = 0;           // shared holders
  std::uint32_t writers_waiting_ = 0;   // exclusive takers not yet in
  bool writer_ = false;                 // an exclusive holder is in
};

}  // namespace thread_gate
