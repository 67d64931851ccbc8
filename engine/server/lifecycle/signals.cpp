#include "engine/server/lifecycle/signals.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/enginelog/enginelog.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/lifecycle/shutdown.hpp"
#include "kit/io_error.hpp"

namespace server {

namespace asio = boost::asio;

asio::awaitable<void> signal_task(std::shared_ptr<Shared> shared) {
  // One set for both signals: a signal that comes while no wait is pending is
  // kept for the next wait, so none is lost between two waits.
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    enginelog::error("signal_install", "err=" + std::string(kit::kind_description(kit::kind_of_errno(ec.value()))));
    co_return;
  }
  boost::system::error_code ignored;
  signals.add(SIGINT, ignored);
  for (;;) {
    const auto [wait_ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return;  // the set was cancelled or destroyed
    on_signal(*shared, sig == SIGINT ? "INT" : "TERM");
  }
}

}  // namespace server
