#include "engine/relays/call_lock.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async.hpp"
#include "runtime/watch.hpp"

namespace browser_relay {

namespace asio = boost::asio;

// One caller in the queue. `granted` is set under the lock's mutex by the
// release that hands the lock over; the signal then wakes the caller.
struct CallLock::Waiter {
  runtime::Watch<bool> signal{false};
  bool granted = false;
};

// Ties a queued waiter to the awaiting coroutine's frame: unless the waiter
// took the lock, ending the frame (deadline, cancellation, destruction)
// leaves the queue, or passes on a lock that reached it meanwhile.
class CallLock::Ticket {
 public:
  Ticket(std::shared_ptr<CallLock> lock, std::shared_ptr<Waiter> waiter)
      : lock_(std::move(lock)), waiter_(std::move(waiter)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { give_up(); }

  // The lock, when it was handed over; the ticket is done either way when true.
  bool take() {
    const std::lock_guard guard(lock_->mutex_);
    if (!waiter_->granted) return false;
    done_ = true;
    return true;
  }

  void give_up() {
    if (done_) return;
    done_ = true;
    bool pass_on = false;
    {
      const std::lock_guard guard(lock_->mutex_);
      if (waiter_->granted) {
        pass_on = true;
      } else {
        auto& queue = lock_->queue_;
        queue.erase(std::remove(queue.begin(), queue.end(), waiter_), queue.end());
      }
    }
    if (pass_on) lock_->release();
  }

 private:
  std::shared_ptr<CallLock> lock_;
  std::shared_ptr<Waiter> waiter_;
  bool done_ = false;
};

CallLock::Guard& CallLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    reset();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void CallLock::Guard::reset() {
  if (std::shared_ptr<CallLock> lock = std::move(lock_)) lock->release();
}

std::optional<CallLock::Guard> CallLock::try_lock() {
  {
    const std::lock_guard guard(mutex_);
    if (held_ || !queue_.empty()) return std::nullopt;
    held_ = true;
  }
  return Guard(shared_from_this());
}

void CallLock::release() {
  std::shared_ptr<Waiter> next;
  {
    const std::lock_guard guard(mutex_);
    if (queue_.empty()) {
      held_ = false;
    } else {
      // The lock stays held: it goes straight to the oldest waiter.
      next = std::move(queue_.front());
      queue_.pop_front();
      next->granted = true;
    }
  }
  if (next) next->signal.set(true);
}

bool CallLock::locked() const {
  const std::lock_guard guard(mutex_);
  return held_;
}

std::size_t CallLock::waiting() const {
  const std::lock_guard guard(mutex_);
  return queue_.size();
}

asio::awaitable<std::optional<CallLock::Guard>> CallLock::lock_until(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<CallLock> self = shared_from_this();
  auto waiter = std::make_shared<Waiter>();
  bool free_now = false;
  {
    const std::lock_guard guard(mutex_);
    if (!held_ && queue_.empty()) {
      held_ = true;
      free_now = true;
    } else {
      queue_.push_back(waiter);
    }
  }
  if (free_now) co_return Guard(std::move(self));

  Ticket ticket(self, waiter);
  runtime::WatchReceiver<bool> granted = waiter->signal.subscribe();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (ticket.take()) co_return Guard(std::move(self));
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await (runtime::next_change(granted) || timer.async_wait(asio::use_awaitable));
  }
  // Out of time: leave the queue, or hand on a lock that came in the same instant.
  ticket.give_up();
  co_return std::nullopt;
}

}  // namespace browser_relay
