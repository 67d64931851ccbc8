// Awaiting the broadcast and watch channels from Asio coroutines. Heavy (it
// brings in Asio): include it only from the .cpp files of server code.
//
// Each wait resumes on the awaiting coroutine's executor. It is cancellation
// safe: a wait cancelled through the coroutine's cancellation slot (for example
// the losing side of `a || b`) withdraws its wake-up, consumes nothing, and
// ends by throwing boost::system::system_error (operation aborted), as Asio's
// own waits do. The receiver and the executor's context must outlive the wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/watch.hpp"

namespace runtime {

namespace detail {

class WakeService;

// One suspended or pending wait of an AwaitableWake.
struct WakeState {
  std::mutex mutex;  // guards the members below; taken before WakeService::mutex_, never held while a handler runs
  bool pending = false;  // a wake-up came while no wait was suspended
  std::move_only_function<void(boost::system::error_code)> resume;  // the suspended wait, when there is one
  WakeService* service = nullptr;  // where `resume` is parked
};

// Keeps the suspended waits of one execution context, so that the context
// shutting down destroys them (and the coroutines they would have resumed)
// instead of leaving them to a wake-up that never comes.
class WakeService final : public boost::asio::execution_context::service {
 public:
  inline static boost::asio::execution_context::id id;

  explicit WakeService(boost::asio::execution_context& context) : service(context) {}

  // Both with the state's mutex held. False once the context has shut down.
  bool park(const std::shared_ptr<WakeState>& state) {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    parked_.insert(state);
    return true;
  }
  void unpark(const std::shared_ptr<WakeState>& state) {
    std::lock_guard lock(mutex_);
    parked_.erase(state);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<WakeState>> states;
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
      states.assign(parked_.begin(), parked_.end());
      parked_.clear();
    }
    for (const std::shared_ptr<WakeState>& state : states) {
      std::move_only_function<void(boost::system::error_code)> dropped;
      {
        std::lock_guard lock(state->mutex);
        dropped = std::move(state->resume);
        state->resume = nullptr;
        state->service = nullptr;
      }
    }
  }

  std::mutex mutex_;  // guards the members below
  std::unordered_set<std::shared_ptr<WakeState>> parked_;
  bool shut_ = false;
};

// How a wake-up resumes the coroutine waiting for it.
enum class WakeResume : std::uint8_t {
  // Queued as a continuation of the waking thread (see AwaitableWake).
  queued,
  // At once, inside the wake-up call, when that call runs on the waiter's own
  // strand; queued otherwise. Only for waits whose producers on that strand
  // hold no lock the waiter may take before its next wait.
  direct,
};

// Whether the caller runs on `executor`'s strand; false for an executor that
// is no strand.
inline bool running_in_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return strand->running_in_this_thread();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return strand->running_in_this_thread();
  return false;
}

// Where a resumption is queued before it enters the waiter's strand: the
// strand's own executor, so that a wake-up sent from an io thread stays on
// that thread (see AwaitableWake).
inline boost::asio::any_io_executor inner_of(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  return executor;
}

// Takes the suspended wait, if any, so that the caller completes it after
// unlocking; else, for a wake-up, remembers it for the next wait.
inline std::move_only_function<void(boost::system::error_code)> take_resume(const std::shared_ptr<WakeState>& state,
                                                                            bool remember) {
  std::lock_guard lock(state->mutex);
  std::move_only_function<void(boost::system::error_code)> resume = std::move(state->resume);
  state->resume = nullptr;
  if (resume) {
    if (state->service) state->service->unpark(state);
    state->service = nullptr;
  } else if (remember) {
    state->pending = true;
  }
  return resume;
}

// One wake-up turned into something a coroutine can await: the callback may
// run on any thread. The waiter resumes on its own executor, queued as a
// continuation of the thread that woke it: a wake-up sent from an io thread
// (a producer on the waiter's strand above all) resumes the waiter on that
// same thread once the producer's handler returns, without waking another
// thread. With WakeResume::direct, a wake-up sent on the waiter's strand runs
// the waiter inside the call, up to its next wait. Wake-ups that come while no
// wait is suspended count as one.
class AwaitableWake {
 public:
  explicit AwaitableWake(const boost::asio::any_io_executor& executor, WakeResume mode = WakeResume::queued)
      : executor_(executor), mode_(mode), state_(std::make_shared<WakeState>()) {}

  // Keeps the state alive by itself, so a wake-up that races a finished or
  // cancelled wait lands harmlessly.
  WakeFn callback() const {
    return [state = state_] {
      if (auto resume = take_resume(state, true)) resume(boost::system::error_code{});
    };
  }

  // Reports a cancelled wait the way Asio's timers and sockets do: it throws
  // boost::system::system_error (operation aborted).
  boost::asio::awaitable<void> wait() const {
    {
      std::lock_guard lock(state_->mutex);
      if (std::exchange(state_->pending, false)) co_return;
    }
    Initiate initiate{state_, executor_, mode_};
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(boost::system::error_code)>(
        std::move(initiate), boost::asio::use_awaitable);
  }

 private:
  struct Initiate {
    std::shared_ptr<WakeState> state;
    boost::asio::any_io_executor fallback;
    WakeResume mode;

    template <class Handler>
    void operator()(Handler handler) const {
      namespace asio = boost::asio;
      const asio::any_io_executor executor = asio::get_associated_executor(handler, fallback);
      auto slot = asio::get_associated_cancellation_slot(handler);
      // Holds the context's work while the wait is suspended, as Asio's own waits do.
      asio::any_io_executor queue = asio::prefer(inner_of(executor), asio::execution::outstanding_work.tracked);
      const bool direct = mode == WakeResume::direct;
      std::move_only_function<void(boost::system::error_code)> resume =
          [handler = std::move(handler), executor, queue, direct](boost::system::error_code ec) mutable {
            if (direct && !ec && running_in_strand(executor)) {
              std::move(handler)(ec);
              return;
            }
            auto finish = [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); };
            asio::defer(queue, asio::bind_executor(executor, std::move(finish)));
          };
      WakeService& service = asio::use_service<WakeService>(asio::query(executor, asio::execution::context));
      {
        std::unique_lock lock(state->mutex);
        if (!std::exchange(state->pending, false)) {
          // Cancellation comes on the waiter's executor, like the wait itself.
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<WakeState>(state)](asio::cancellation_type) {
              if (const std::shared_ptr<WakeState> locked = weak.lock())
                if (auto taken = take_resume(locked, false)) taken(asio::error::operation_aborted);
            });
          }
          state->resume = std::move(resume);
          state->service = service.park(state) ? &service : nullptr;
          return;
        }
      }
      // Woken between the check in wait() and here.
      resume(boost::system::error_code{});
    }
  };

  boost::asio::any_io_executor executor_;
  WakeResume mode_;
  std::shared_ptr<WakeState> state_;
};

// Withdraws the wake-up when the wait ends on any path, cancellation included.
template <class Receiver>
class WakeRegistration {
 public:
  WakeRegistration(Receiver& receiver, WakeTicket ticket) : receiver_(receiver), ticket_(ticket) {}
  WakeRegistration(const WakeRegistration&) = delete;
  WakeRegistration& operator=(const WakeRegistration&) = delete;
  ~WakeRegistration() { receiver_.cancel_wake(ticket_); }

 private:
  Receiver& receiver_;
  WakeTicket ticket_;
};

}  // namespace detail

// The next value, Lagged{missed} when values were lost (the next wait gives the
// oldest one kept), or Closed once the channel is closed and drained.
template <class T>
boost::asio::awaitable<Recv<T>> recv(BroadcastReceiver<T>& receiver) {
  for (;;) {
    TryRecv<T> got = receiver.try_recv();
    if (T* value = std::get_if<0>(&got)) co_return Recv<T>(std::in_place_index<0>, std::move(*value));
    if (const Lagged* lagged = std::get_if<Lagged>(&got)) co_return *lagged;
    if (std::holds_alternative<Closed>(got)) co_return Closed{};

    const detail::AwaitableWake wake(co_await boost::asio::this_coro::executor);
    const detail::WakeRegistration registration(receiver, receiver.notify_when_ready(wake.callback()));
    co_await wake.wait();
  }
}

// The latest value once it differs from the one last seen (it then counts as
// seen), or none when the channel closed with no unseen change.
template <class T>
boost::asio::awaitable<std::optional<T>> next_change(WatchReceiver<T>& receiver) {
  for (;;) {
    const bool closed = receiver.closed();
    // A change that came before the close is still delivered.
    if (receiver.has_changed()) co_return receiver.get_and_mark();
    if (closed) co_return std::nullopt;

    const detail::AwaitableWake wake(co_await boost::asio::this_coro::executor);
    const detail::WakeRegistration registration(receiver, receiver.notify_when_changed(wake.callback()));
    co_await wake.wait();
  }
}

}  // namespace runtime
