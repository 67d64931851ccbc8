// One-shot wake-up callbacks shared by the broadcast and watch channels: a
// waiter registers a callback, the channel takes all of them under its own
// lock and calls them after releasing it. Keeps the channels free of Asio;
// runtime/async.hpp builds awaiting on top.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace runtime {

// Called once, with no channel lock held, on the thread that sent, set or
// closed (or at once on the registering thread when the channel is ready
// already). It must not block; posting to an executor is the usual body.
using WakeFn = std::move_only_function<void()>;

// Names a registered callback so that a waiter that gives up can withdraw it;
// 0 names nothing (the callback was already called).
using WakeTicket = std::uint64_t;

namespace detail {

// Not thread-safe: the owning channel guards it with its mutex.
class WakeList {
 public:
  // `owner` identifies the receiver, so that a receiver's destruction withdraws its callbacks.
  WakeTicket add(std::uint64_t owner, WakeFn fn);
  // True when the callback was withdrawn before being taken for a call.
  bool remove(WakeTicket ticket);
  void remove_owner(std::uint64_t owner);
  // Empties the list; the caller invokes the callbacks after unlocking.
  std::vector<WakeFn> take_all();
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    WakeTicket ticket;
    std::uint64_t owner;
    WakeFn fn;
  };
  std::vector<Entry> entries_;
  WakeTicket next_ticket_ = 1;
};

// Runs the callbacks, or hands them to the thread's current WakeBatch.
void call_all(std::vector<WakeFn> fns);

}  // namespace detail

// Holds back the wake-ups that channels hand out on this thread while it
// lives, and runs them when it ends: a producer that publishes a burst (the
// records of one read from a child) wakes each waiter once per burst instead
// of once per value. Keep one only across code that never suspends and never
// waits for the woken party. Batches nest; the outermost runs everything.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

 private:
  friend void detail::call_all(std::vector<WakeFn> fns);
  std::vector<WakeFn> held_;  // the wake-ups handed out so far
  WakeBatch* outer_;          // the batch this one sits in, if any
};
}  // namespace runtime
