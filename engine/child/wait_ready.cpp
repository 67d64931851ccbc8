#include "engine/child/wait_ready.hpp"

#include <chrono>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/child/codex/thread.hpp"
#include "runtime/async.hpp"
#include "runtime/watch.hpp"

namespace child {

namespace {

namespace asio = boost::asio;

// Where a phase leaves the wait: still starting, ready (new or resumed
// thread), or failed. (An enum rather than a nested optional: g++ 12 at -O2
// reports the nested one as maybe uninitialised.)
enum class Settled { Starting, Started, Resumed, Failed };

Settled settled(CodexPhase phase) {
  if (phase == CodexPhase::Starting) return Settled::Starting;
  if (phase == CodexPhase::Started) return Settled::Started;
  if (phase == CodexPhase::Resumed) return Settled::Resumed;
  return Settled::Failed;
}

std::optional<bool> outcome(Settled s) {
  if (s == Settled::Started) return false;
  if (s == Settled::Resumed) return true;
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<bool>> wait_ready(ChildPtr child) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto* codex = child ? std::get_if<Codex>(&child->driver) : nullptr;
  if (codex == nullptr || !codex->thread) co_return std::nullopt;
  const CodexThreadPtr thread = codex->thread;
  runtime::WatchReceiver<CodexPhase> phase = thread->phase_watch.subscribe();
  // The deadline is fixed once, however often the phase changes.
  asio::steady_timer deadline(co_await asio::this_coro::executor, child->config.handshake_wait);
  for (;;) {
    if (const Settled s = settled(phase.get_and_mark()); s != Settled::Starting) co_return outcome(s);
    if (phase.closed()) co_return std::nullopt;
    std::variant<std::optional<CodexPhase>, std::tuple<boost::system::error_code>> first =
        co_await (runtime::next_change(phase) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
      // A thread that started just as the wait ran out is ready all the same:
      // its spawner must not be told it failed while the child runs.
      co_return outcome(settled(phase.get()));
    }
  }
}

}  // namespace child
