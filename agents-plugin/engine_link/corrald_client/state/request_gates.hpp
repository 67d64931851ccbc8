// Request gates: a requester registers a gate under the key the engine's
// answer will carry, sends the request and waits with a deadline; the frame
// handler, on the link's serving thread, fills the gate and wakes it.
//
// A gate is shared: the client's map holds one reference, the waiter another,
// the frame handler a third while it answers. Its mutex is held only while
// the slot is read or written and is released while waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "json/value.hpp"

namespace corrald_client {

// One answer slot with a wake-up. `T` is what the answer carries.
template <class T>
class SlotGate {
 public:
  // Puts `answer` into the slot (replacing an unread one) and wakes every waiter.
  void fill(T answer) {
    {
      std::lock_guard lock(mutex_);
      slot_ = std::move(answer);
    }
    cv_.notify_all();
  }

  // Waits until the slot is filled or `deadline` passes (monotonic clock); a
  // copy of the answer, or none at the deadline. Spurious wake-ups wait on.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return slot_.has_value(); });
    return slot_;
  }

  bool filled() const {
    std::lock_guard lock(mutex_);
    return slot_.has_value();
  }

 private:
  mutable std::mutex mutex_;  // guards slot_; innermost, never held while waiting
  std::condition_variable cv_;
  std::optional<T> slot_;  // none while pending
};

// A Codex configuration answer: the JSON value, or the failure's text.
using CodexConfigAnswer = std::expected<json::Value, std::string>;
// A workflow cancel's answer: success, or the failure code.
using CancelAnswer = std::expected<void, std::string>;

struct CodexConfigGate : SlotGate<CodexConfigAnswer> {};
struct CancelGate : SlotGate<CancelAnswer> {};
// Answered with the number of the engine's children in the path.
struct PathGate : SlotGate<std::uint64_t> {};

}  // namespace corrald_client
