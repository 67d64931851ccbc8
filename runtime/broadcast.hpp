// A broadcast channel of bounded capacity: every receiver sees every value sent
// after it subscribed, in order, unless it falls more than `capacity` values
// behind; then it is told how many it missed and goes on from the oldest value
// still kept. Sending never blocks and never fails. Waiting is offered as a
// one-shot wake-up hook; runtime/async.hpp turns it into an awaitable.
//
// The channel is safe to use from any thread. One receiver is used by one task
// at a time. Values are copied out to each receiver, so T must be copyable;
// the last receiver to read a value gets it moved out, and the channel keeps
// it no longer (nobody can read it again), so a value sent to receivers that
// keep up is released as soon as they have all read it. A receiver takes the
// values waiting for it a few at a time (kTakeAtOnce), in one hold of the
// lock, and hands them out one by one: a receiver that keeps up with a fast
// sender takes the lock once per few values, not once per value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/wake.hpp"

namespace runtime {

// The receiver fell behind: `missed` values were overwritten before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
// Nothing new yet.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
// The sender is gone or closed the channel, and everything sent before was read.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using TryRecv = std::variant<T, Lagged, Empty, Closed>;

// Most values a receiver takes in one hold of the channel's lock.
inline constexpr std::size_t kTakeAtOnce = 32;
// What a wait gives: never Empty.
template <class T>
using Recv = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastSlot {
  std::optional<T> value{};
  std::size_t unread = 0;  // receivers that have yet to read `value`
};

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)), ring(capacity) {}

  // Counts one reader of the value numbered `s` (kept); gives it, moved out
  // when that was its last reader.
  T read(std::uint64_t s) {
    BroadcastSlot<T>& slot = ring[s % capacity];
    if (--slot.unread > 0) return *slot.value;
    T out = std::move(*slot.value);
    slot.value.reset();
    return out;
  }

  // One reader will not read the values kept from number `from` on: they
  // lose it, and those with no reader left move into `released`.
  void drop_reader(std::uint64_t from, std::vector<T>& released) {
    const std::uint64_t oldest = head - std::min<std::uint64_t>(head, capacity);
    for (std::uint64_t s = std::max(from, oldest); s < head; ++s) {
      BroadcastSlot<T>& slot = ring[s % capacity];
      if (--slot.unread == 0 && slot.value) {
        released.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
  }

  const std::size_t capacity;
  std::mutex mutex;  // guards every member below; never held while a wake-up runs
  std::vector<BroadcastSlot<T>> ring;  // the value numbered s sits at s % capacity
  std::uint64_t head = 0;              // number of the next value sent
  std::size_t receivers = 0;
  std::uint64_t next_receiver_id = 1;
  bool closed = false;
  WakeList wakes;  // receivers waiting for a value or the close
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending side. Destroying it closes the channel; receivers drain what is
// kept, then see Closed.
template <class T>
class Broadcast {
 public:
  // `capacity` values are kept for slow receivers (at least 1).
  explicit Broadcast(std::size_t capacity) : core_(std::make_shared<detail::BroadcastCore<T>>(capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Broadcast() { close(); }

  // Hands `value` to every current receiver; answers how many there are. With
  // none, or after close, the value is dropped.
  std::size_t send(T value) {
    if (!core_) return 0;
    std::vector<WakeFn> wakes;
    std::optional<T> overwritten;  // let go of after unlocking
    std::size_t receivers = 0;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed || core_->receivers == 0) return 0;
      overwritten = put_locked(std::move(value));
      receivers = core_->receivers;
      if (!core_->wakes.empty()) wakes = core_->wakes.take_all();
    }
    if (!wakes.empty()) detail::call_all(std::move(wakes));
    return receivers;
  }

  // Hands `values` to every current receiver in one hold of the lock, in
  // order: a receiver gets all of them or none (unless they outnumber the
  // capacity). Answers where they reach: a receiver whose position() when
  // taken was below the answer was handed them, one taken later was not.
  // With no receiver, or after close, they are dropped and the answer is 0.
  std::uint64_t send_all(std::vector<T> values) { return send_all_from(values); }

  // send_all, moving each value out of `values`; the value it replaced in the
  // channel, if any, takes its place, for the caller to let go of (outside
  // the lock). A producer that publishes a run at a time keeps one vector
  // for all of them.
  std::uint64_t send_all_from(std::span<T> values) {
    if (!core_ || values.empty()) return 0;
    std::vector<WakeFn> wakes;
    std::uint64_t reach = 0;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed || core_->receivers == 0) return 0;
      for (T& value : values) {
        std::optional<T> replaced = put_locked(std::move(value));
        if (replaced) value = std::move(*replaced);
      }
      reach = core_->head;
      if (!core_->wakes.empty()) wakes = core_->wakes.take_all();
    }
    if (!wakes.empty()) detail::call_all(std::move(wakes));
    return reach;
  }

  // A receiver that sees every value sent after this call.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  std::size_t receiver_count() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
  }

  std::size_t capacity() const { return core_ ? core_->capacity : 0; }

  // No more values are accepted; waiting receivers are woken. Idempotent.
  void close() {
    if (!core_) return;
    std::vector<WakeFn> wakes;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      wakes = core_->wakes.take_all();
    }
    detail::call_all(std::move(wakes));
  }

 private:
  // Under the core's lock: `value` goes into the next slot for every current
  // receiver; answers the value it replaced (let go of after unlocking).
  std::optional<T> put_locked(T value) {
    detail::BroadcastSlot<T>& slot = core_->ring[core_->head % core_->capacity];
    std::optional<T> replaced = std::exchange(slot.value, std::move(value));
    slot.unread = core_->receivers;
    ++core_->head;
    return replaced;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;  // shared with the receivers; null once moved from
};

template <class T>
class BroadcastReceiver {
 public:
  // Receives nothing: try_recv gives Closed.
  BroadcastReceiver() = default;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)),
        next_(other.next_),
        id_(other.id_),
        taken_(std::exchange(other.taken_, {})),
        taken_at_(std::exchange(other.taken_at_, 0)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      core_ = std::move(other.core_);
      next_ = other.next_;
      id_ = other.id_;
      taken_ = std::exchange(other.taken_, {});
      taken_at_ = std::exchange(other.taken_at_, 0);
    }
    return *this;
  }
  ~BroadcastReceiver() { leave(); }

  // The next value; Lagged when values were overwritten unread (the next call
  // gives the oldest one kept); Empty when nothing new was sent; Closed once
  // the channel is closed and drained.
  TryRecv<T> try_recv() {
    // Values taken already go first: they are older than any the channel keeps.
    if (taken_at_ < taken_.size()) return take_next();
    if (!core_) return Closed{};
    std::lock_guard lock(core_->mutex);
    const std::uint64_t head = core_->head;
    if (head - next_ > core_->capacity) {
      const std::uint64_t oldest = head - core_->capacity;
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return Lagged{missed};
    }
    if (next_ < head) {
      TryRecv<T> out(std::in_place_index<0>, core_->read(next_));
      ++next_;
      // The next few are taken in the same hold of the lock.
      const std::uint64_t more = std::min<std::uint64_t>(head - next_, kTakeAtOnce - 1);
      if (more > 0) {
        taken_.clear();
        taken_at_ = 0;
        taken_.reserve(kTakeAtOnce - 1);
        for (std::uint64_t i = 0; i < more; ++i) taken_.push_back(core_->read(next_++));
      }
      return out;
    }
    if (core_->closed) return Closed{};
    return Empty{};
  }

  // The number of the next value this receiver reads; taken right after
  // subscribe, that of the first value sent after it (see send_all). Read by
  // the task that uses the receiver.
  std::uint64_t position() const { return next_ - (taken_.size() - taken_at_); }

  // Skips every value sent so far, unread: the next try_recv gives the next
  // value sent. Gives the number skipped.
  std::uint64_t skip_to_newest() {
    const std::uint64_t taken = taken_.size() - taken_at_;
    std::vector<T> dropped = std::exchange(taken_, {});  // let go of after unlocking
    taken_at_ = 0;
    if (!core_) return taken;
    std::vector<T> released;  // let go of after unlocking
    std::lock_guard lock(core_->mutex);
    const std::uint64_t skipped = core_->head - next_;
    core_->drop_reader(next_, released);
    next_ = core_->head;
    return taken + skipped;
  }

  // Registers `wake` to run once when try_recv has something other than Empty
  // (a value was sent or the channel closed). When that is so already, `wake`
  // runs at once on this thread and the answer is 0.
  WakeTicket notify_when_ready(WakeFn wake) {
    if (core_ && taken_at_ >= taken_.size()) {
      std::unique_lock lock(core_->mutex);
      if (next_ >= core_->head && !core_->closed) return core_->wakes.add(id_, std::move(wake));
    }
    wake();
    return 0;
  }

  // Withdraws a registered wake-up; false when it has already been taken to run.
  bool cancel_wake(WakeTicket ticket) {
    if (!core_ || ticket == 0) return false;
    std::lock_guard lock(core_->mutex);
    return core_->wakes.remove(ticket);
  }

 private:
  friend class Broadcast<T>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    next_ = core_->head;
    id_ = core_->next_receiver_id++;
    ++core_->receivers;
  }

  void leave() {
    if (!core_) return;
    std::vector<T> released;  // let go of after unlocking
    {
      std::lock_guard lock(core_->mutex);
      core_->wakes.remove_owner(id_);
      core_->drop_reader(next_, released);
      --core_->receivers;
    }
    core_.reset();
    taken_.clear();
    taken_at_ = 0;
  }

  // The next of the values taken at once.
  TryRecv<T> take_next() {
    TryRecv<T> out(std::in_place_index<0>, std::move(taken_[taken_at_]));
    if (++taken_at_ == taken_.size()) {
      taken_.clear();
      taken_at_ = 0;
    }
    return out;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;  // null for a default or moved-from receiver
  std::uint64_t next_ = 0;                          // number of the next value this receiver takes from the core
  std::uint64_t id_ = 0;                            // tags its wake-ups in the core
  // Values taken from the core and not yet handed out, from taken_at_ on
  // (they come before value number next_).
  std::vector<T> taken_;
  std::size_t taken_at_ = 0;
};

}  // namespace runtime
