// The settle latches of new agent threads.
//
// A launch registers a fresh latch for its agent before it starts the settle
// thread; the settle work sets the latch when the thread has settled, and
// callers that must not run before then (the settle wait of a new thread's
// command body, the thread-requests watcher) wait on it. `wait` blocks: call
// it from a plain thread or the blocking pool, never an Asio thread, and
// with no lock of the plug-in's state held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace new_thread {

// How long callers wait for a new thread to settle.
inline constexpr std::chrono::seconds kSettleWait{90};

// Set once, when the new thread has settled; waiters are woken then.
struct Latch {
  std::mutex mutex;  // a leaf; guards settled
  std::condition_variable changed;
  bool settled = false;

  void settle();
};

enum class SettleWait : std::uint8_t {
  unregistered = 0,  // no latch for the agent
  settled = 1,
  timed_out = 2,
};

// Transparent hashing, so a look-up by string_view makes no copy.
struct LatchKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// Agent id -> the latch of its newest launch.
struct SettleLatches {
  // A leaf, held for one look-up or change, never while a latch is waited on
  // (a latch's own mutex is taken only after this one is released).
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Latch>, LatchKeyHash, std::equal_to<>> latches;

  // A fresh latch for the agent, replacing an earlier one.
  std::shared_ptr<Latch> register_latch(std::string_view agent_id);
  // Whether the agent has a latch.
  bool holds(std::string_view agent_id) const;
  // Unregistered at once when the agent has no latch; otherwise settled as
  // soon as its latch is set, timed out once `timeout` has passed.
  SettleWait wait(std::string_view agent_id, std::chrono::nanoseconds timeout) const;
};

}  // namespace new_thread
