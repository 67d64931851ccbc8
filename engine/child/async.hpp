// Awaiting a child's flags from Asio coroutines: the gone watch (set once the
// child is finished with) and any boolean flag of the kind, with a time-out.
// Includes Asio: only .cpp files include it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "engine/child/stdin_queue.hpp"
#include "runtime/async.hpp"
#include "runtime/watch.hpp"

namespace child {

// Completes once the flag is true; at once when it already is.
inline boost::asio::awaitable<void> wait_gone(GoneWatch gone) {
  runtime::WatchReceiver<bool> rx = gone->subscribe();
  for (;;) {
    if (rx.get_and_mark()) co_return;
    const std::optional<bool> next = co_await runtime::next_change(rx);
    // Closed without being set: it can never become true any more.
    if (!next && !rx.get()) co_return;
  }
}

// True once the flag is true, false when `timeout` passes first. A flag whose
// watch has closed is answered at once from its last value.
inline boost::asio::awaitable<bool> wait_flag_within(std::shared_ptr<runtime::Watch<bool>> flag,
                                                     std::chrono::steady_clock::duration timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  runtime::WatchReceiver<bool> rx = flag->subscribe();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  for (;;) {
    if (rx.get_and_mark()) co_return true;
    if (rx.closed()) co_return rx.get();
    std::variant<std::optional<bool>, std::tuple<boost::system::error_code>> got =
        co_await (runtime::next_change(rx) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (got.index() == 1) co_return rx.get();
  }
}

}  // namespace child
