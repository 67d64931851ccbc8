// Waiting in a coroutine for a boolean watch to turn true: the shutdown
// wake-up, a connection's close, a task's done flag.
//
// Includes Asio's awaitable: include it from .cpp files of server code.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/async.hpp"
#include "runtime/watch.hpp"

namespace server {

// Completes once the flag is true (at once when it already is), re-checking
// after every change. A channel that closes first ends the wait too: its
// holder is gone, so nothing could set the flag any more. The receiver is
// the wait's own and goes with it, also when the wait is dropped unfinished.
inline boost::asio::awaitable<void> wait_watch(runtime::WatchReceiver<bool> flag) {
  while (!flag.get()) {
    const std::optional<bool> changed = co_await runtime::next_change(flag);
    if (!changed) co_return;
  }
}

// The same on a new receiver of `holder`, taken now.
inline boost::asio::awaitable<void> wait_watch(const runtime::Watch<bool>& holder) {
  return wait_watch(holder.subscribe());
}

}  // namespace server
