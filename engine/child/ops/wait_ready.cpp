#include "engine/child/ops/wait_ready.hpp"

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
#include "engine/child/muse/session.hpp"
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

// The Muse phase reads the same one-byte encoding: Starting 2, Started 0,
// Resumed 1, every other value failed.
Settled settled(MusePhase phase) {
  if (phase == MusePhase::Starting) return Settled::Starting;
  if (phase == MusePhase::Started) return Settled::Started;
  if (phase == MusePhase::Resumed) return Settled::Resumed;
  return Settled::Failed;
}

std::optional<bool> outcome(Settled s) {
  if (s == Settled::Started) return false;
  if (s == Settled::Resumed) return true;
  return std::nullopt;
}

// Watches `phase` until it leaves Starting or `limit` has passed.
template <class Phase>
asio::awaitable<std::optional<bool>> wait_settled(runtime::WatchReceiver<Phase> phase,
                                                  std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The deadline is fixed once, however often the phase changes.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  for (;;) {
    if (const Settled s = settled(phase.get_and_mark()); s != Settled::Starting) co_return outcome(s);
    if (phase.closed()) co_return std::nullopt;
    std::variant<std::optional<Phase>, std::tuple<boost::system::error_code>> first =
        co_await (runtime::next_change(phase) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
      // A session that started just as the wait ran out is ready all the
      // same: its spawner must not be told it failed while the child runs.
      co_return outcome(settled(phase.get()));
    }
  }
}

}  // namespace

asio::awaitable<std::optional<bool>> wait_ready(ChildPtr child) {
  if (!child) co_return std::nullopt;
  // The driver object is held for the wait: its watch lives in it.
  if (const auto* codex = std::get_if<Codex>(&child->driver); codex != nullptr && codex->thread) {
    const CodexThreadPtr thread = codex->thread;
    runtime::WatchReceiver<CodexPhase> phase = thread->phase_watch.subscribe();
    std::optional<bool> ready = co_await wait_settled(std::move(phase), child->config.handshake_wait);
    co_return ready;
  }
  if (const auto* muse = std::get_if<Muse>(&child->driver); muse != nullptr && muse->session) {
    const MuseSessionPtr session = muse->session;
    runtime::WatchReceiver<MusePhase> phase = session->phase_watch.subscribe();
    std::optional<bool> ready = co_await wait_settled(std::move(phase), child->config.handshake_wait);
    co_return ready;
  }
  co_return std::nullopt;
}

}  // namespace child
