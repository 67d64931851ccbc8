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
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/broadcast.hpp"
#include "runtime/watch.hpp"

namespace runtime {

namespace detail {

// One wake-up turned into something a coroutine can await: the callback may run
// on any thread; the channel hands the completion to the waiter's executor.
class AwaitableWake {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  explicit AwaitableWake(const boost::asio::any_io_executor& executor)
      : channel_(std::make_shared<Channel>(executor, 1)) {}

  // Keeps the channel alive by itself, so a wake-up that races a finished or
  // cancelled wait lands harmlessly in its buffer.
  WakeFn callback() const {
    return [channel = channel_] { channel->try_send(boost::system::error_code{}); };
  }

  // Reports a cancelled wait the way Asio's timers and sockets do.
  boost::asio::awaitable<void> wait() const {
    auto [ec] = co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<Channel> channel_;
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
