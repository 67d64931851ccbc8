// The per-agent call lock of the browser relay: an asynchronous lock with one
// holder at a time whose waiters are served strictly in the order they asked.
// A waiter may give up (its deadline passed, or its coroutine was cancelled or
// destroyed) at any moment; when the lock had already been handed to it, it
// passes the lock on to the next waiter, so no hand-over is ever lost.
//
// Contract: thread-safe; holders and waiters may live on different executors.
// The lock must outlive every guard and every wait on it (hold it by
// shared_ptr, as the relay's call-lock table does). Includes Asio's awaitable
// only: include it from .cpp files of server code.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace runtime {
template <class T>
class Watch;
}

namespace browser_relay {

class CallLock : public std::enable_shared_from_this<CallLock> {
 public:
  // Holding the lock; destroying (or resetting) the guard passes it on.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::move(other.lock_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { reset(); }

    bool held() const { return lock_ != nullptr; }
    void reset();

   private:
    friend class CallLock;
    explicit Guard(std::shared_ptr<CallLock> lock) : lock_(std::move(lock)) {}
    std::shared_ptr<CallLock> lock_;  // null when not holding
  };

  CallLock() = default;
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

  static std::shared_ptr<CallLock> create() { return std::make_shared<CallLock>(); }

  // The lock without waiting, or none when it is held or others wait already
  // (a newcomer never jumps the queue).
  std::optional<Guard> try_lock();

  // Waits for the lock until `deadline`: the guard, or none once the deadline
  // passed without it. A waiter that gives up leaves the queue; when the lock
  // reached it in the same instant it hands the lock on. Cancellation (the
  // losing side of `a || b`) or destruction of the awaiting coroutine also
  // gives up.
  boost::asio::awaitable<std::optional<Guard>> lock_until(std::chrono::steady_clock::time_point deadline);

  // Whether someone holds the lock, and how many wait (for tests and logs).
  bool locked() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  class Ticket;

  // Hands the lock to the first waiter still waiting, or frees it.
  void release();

  mutable std::mutex mutex_;  // guards held_ and queue_; never held while a waiter is woken
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;  // oldest first; each is woken once, when granted
};

}  // namespace browser_relay
