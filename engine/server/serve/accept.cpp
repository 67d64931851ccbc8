/*
 * Accepts connections one at a time and starts a task for each, racing every accept against the
 * shutdown wake-up. Once that wake-up wins, the listener is closed, the exit path runs on the
 * blocking pool and its status is handed back. accept_loop wraps this and ends the process with
 * the status, while accept_until_shutdown alone returns to its caller.
 */
#include "engine/server/serve/accept.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/enginelog/enginelog.hpp"
#include "engine/listener/listener_impl.hpp"
#include "engine/server/conn/loops.hpp"
#include "engine/server/conn/net.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/lifecycle/shutdown.hpp"
#include "engine/server/lifecycle/wait_watch.hpp"
#include "engine/server/serve/serve.hpp"
#include "runtime/async.hpp"
#include "runtime/blocking.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Keeps an accept that fails at once, again and again, from spinning: at most about 20 tries a
// second.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};

using Accepted = std::pair<boost::system::error_code, Stream>;

// One connection, its socket bound to a strand of its own.
asio::awaitable<Accepted> accept_one(listener::Listener::Impl& impl, const asio::any_io_executor& io) {
  auto strand = asio::make_strand(io);
  // The listener holds either a TCP or a local acceptor. The local one is used without a check, so
  // one of the two must be set.
  if (impl.tcp) {
    auto [ec, socket] = co_await impl.tcp->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    // Replies are small messages written as they come: none may wait for the
    // peer's acknowledgement of the one before.
    if (!ec) {
      boost::system::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    co_return Accepted{ec, Stream(std::move(socket))};
  }
  auto [ec, socket] = co_await impl.local->async_accept(strand, asio::as_tuple(asio::use_awaitable));
  co_return Accepted{ec, Stream(std::move(socket))};
}

// The stream and the shared state are taken by value so that the task owns them, since the accept
// loop does not wait for it.
asio::awaitable<void> run_connection(Stream stream, std::string_view transport, std::shared_ptr<Shared> shared) {
  const auto served = co_await serve_connection(std::move(stream), transport, std::move(shared));
  if (!served) enginelog::debug("conn_end", "err=" + served.error());
}

}  // namespace

asio::awaitable<int> accept_until_shutdown(listener::Listener& listener, std::shared_ptr<Shared> shared,
                                           ConnectionLoops* loops) {
  const std::string_view transport = listener.transport();
  set_transport(*shared, listener.kind() == listener::Kind::unix_socket);
  listener::Listener::Impl& impl = listener.impl();
  const auto executor = co_await asio::this_coro::executor;
  const asio::any_io_executor io = impl.tcp ? impl.tcp->get_executor() : impl.local->get_executor();
  runtime::WatchReceiver<bool> wake = shared->wake.subscribe();

  for (;;) {
    // Checked on every round, so a stop requested during the pause after a failed accept is
    // noticed before the next accept starts.
    if (wake.get()) break;
    const asio::any_io_executor conn_io = loops ? asio::any_io_executor(loops->next().get_executor()) : io;
    // The first side to finish cancels the other. An accept error arrives as a value and not as an
    // exception, so it also ends the race and is handled below.
    std::variant<Accepted, std::monostate> next = co_await (accept_one(impl, conn_io) || wait_watch(shared->wake));
    Accepted* accepted = std::get_if<Accepted>(&next);
    if (!accepted) break;
    if (accepted->first) {
      // An accept aborted while the stop is set belongs to the shutdown and is not logged as a
      // failure.
      if (accepted->first == asio::error::operation_aborted && wake.get()) break;
      enginelog::warn("accept", "err=" + accepted->first.message());
      asio::steady_timer pause(executor, kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    Stream stream = std::move(accepted->second);
    const auto strand = stream.get_executor();
    // The completion handler drops an exception, so a connection that throws ends only its own
    // task.
    asio::co_spawn(strand, run_connection(std::move(stream), transport, shared), [](std::exception_ptr) {});
  }

  enginelog::info("accept_loop_stop", "");
  boost::system::error_code ignored;
  // Closed before exit_with runs, so no new client is taken in while the exit work is under way.
  if (impl.tcp) impl.tcp->close(ignored);
  if (impl.local) impl.local->close(ignored);
  // The exit path may run launchctl: not on a reactor thread.
  auto job = [shared] { return exit_with(*shared); };
  const int status = co_await runtime::blocking(std::move(job));
  enginelog::info("exit", "");
  co_return status;
}

asio::awaitable<void> accept_loop(listener::Listener listener, std::shared_ptr<Shared> shared,
                                  ConnectionLoops* loops) {
  const int status = co_await accept_until_shutdown(listener, std::move(shared), loops);
  // _Exit does not flush stdio buffers, so buffered output would be lost without this call.
  std::fflush(nullptr);
  // Connection tasks still running end with the process, without unwinding.
  std::_Exit(status);
}

}  // namespace server
