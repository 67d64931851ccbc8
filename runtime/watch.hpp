// A watch channel: one latest value that any thread may read or replace, and
// receivers that learn that it changed since they last looked (intermediate
// values may be skipped; only the latest counts). Waiting is offered as a
// one-shot wake-up hook; runtime/async.hpp turns it into an awaitable.
//
// The channel is safe to use from any thread. One receiver is used by one task
// at a time. T must be copyable: readers get copies. A moved-from Watch or
// receiver may only be destroyed or assigned to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/wake.hpp"

namespace runtime {

namespace detail {

template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}

  std::mutex mutex;  // guards every member below; never held while a wake-up runs
  T value;
  std::uint64_t version = 0;  // raised by every set
  bool closed = false;
  std::uint64_t next_receiver_id = 1;
  WakeList wakes;  // receivers waiting for a change or the close
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The owning side. Destroying it closes the channel: receivers keep the last
// value and are woken once more.
template <class T>
class Watch {
 public:
  explicit Watch(T initial) : core_(std::make_shared<detail::WatchCore<T>>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Watch() { close(); }

  T get() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  // Publishes `value` (even when equal to the current one) and wakes the
  // waiting receivers. Ignored after close.
  void set(T value) {
    std::vector<WakeFn> wakes;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return;
      std::swap(core_->value, value);
      ++core_->version;
      wakes = core_->wakes.take_all();
    }
    detail::call_all(std::move(wakes));
    // The replaced value is destroyed here, outside the lock.
  }

  // A receiver for which the current value counts as seen.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }

  // No more changes; waiting receivers are woken. Idempotent.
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
  std::shared_ptr<detail::WatchCore<T>> core_;  // shared with the receivers; null once moved from
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver&) = delete;
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver(WatchReceiver&& other) noexcept
      : core_(std::move(other.core_)), seen_(other.seen_), id_(other.id_) {}
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      core_ = std::move(other.core_);
      seen_ = other.seen_;
      id_ = other.id_;
    }
    return *this;
  }
  ~WatchReceiver() { leave(); }

  // A further receiver of the same channel that has seen what this one has.
  WatchReceiver clone() const {
    WatchReceiver other(core_);
    std::lock_guard lock(core_->mutex);
    other.seen_ = seen_;
    return other;
  }

  // The latest value, leaving it unseen.
  T get() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  // The latest value, which from now on counts as seen.
  T get_and_mark() {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
    return core_->value;
  }

  // A value was set since this receiver last marked one seen.
  bool has_changed() const {
    std::lock_guard lock(core_->mutex);
    return core_->version != seen_;
  }

  bool closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }

  // Registers `wake` to run once when the value changes (past what was seen)
  // or the channel closes. When that is so already, `wake` runs at once on
  // this thread and the answer is 0.
  WakeTicket notify_when_changed(WakeFn wake) {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->version == seen_ && !core_->closed) return core_->wakes.add(id_, std::move(wake));
    }
    wake();
    return 0;
  }

  // Withdraws a registered wake-up; false when it has already been taken to run.
  bool cancel_wake(WakeTicket ticket) {
    if (ticket == 0) return false;
    std::lock_guard lock(core_->mutex);
    return core_->wakes.remove(ticket);
  }

 private:
  friend class Watch<T>;

  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
    id_ = core_->next_receiver_id++;
  }

  void leave() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->wakes.remove_owner(id_);
  }

  std::shared_ptr<detail::WatchCore<T>> core_;  // shared with the Watch; null only once moved from
  std::uint64_t seen_ = 0;                      // version last marked seen
  std::uint64_t id_ = 0;                        // tags its wake-ups in the core
};

}  // namespace runtime
