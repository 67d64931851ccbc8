// The planned shutdown's two retires: retire now (interrupt the running turns,
// release every child, sweep what they left behind, exit) and retire when idle
// (release each child once it is idle, exit once nothing is left). Both run as
// tasks on the shared io_context and end by recording an exit reason, when none
// is recorded yet, and raising the shutdown wake-up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/child/ops/commands.hpp"
#include "engine/child/queries.hpp"
#include "engine/child/tree.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/server/lifecycle/release_tickets.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/lifecycle/shutdown.hpp"
#include "engine/server/lifecycle/wait_watch.hpp"
#include "engine/server/lifecycle/agent_table.hpp"
#include "runtime/async.hpp"

namespace server {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kDefaultRetirePasses = 80;
constexpr milliseconds kDefaultRetryEvery{5'000};
constexpr milliseconds kTurnWait{5'000};
constexpr milliseconds kTurnPoll{50};
constexpr milliseconds kRoundPause{250};

asio::awaitable<void> nap(milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::int64_t whole_seconds_since(Clock::time_point since) {
  const auto d = Clock::now() - since;
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::int64_t whole_ms_since(Clock::time_point since) {
  const auto d = Clock::now() - since;
  return d.count() < 0 ? 0 : std::chrono::duration_cast<milliseconds>(d).count();
}

bool turn_in_flight(const child::ChildHandle& child) { return child.turn->copy().has_value(); }

// Starts a task of the retire on the shared io_context, on a strand of its
// own. False when the runtime is not there to run it.
bool start(Shared& shared, asio::awaitable<void> task) {
  asio::io_context* const* io = shared.io.get();
  if (io == nullptr || *io == nullptr) return false;
  asio::co_spawn(asio::make_strand(**io), std::move(task), asio::detached);
  return true;
}

// Takes children out of the agent table, marks each releasing and opens its
// ticket, under agents then releases_in_flight. `take` says which to take.
template <class Take>
std::vector<ReleaseTicket> take_for_release(Shared& shared, Take take) {
  std::vector<ReleaseTicket> tickets;
  shared.agents.with([&](auto& agents) {
    // Room first: no ticket may end under the releases_in_flight lock.
    tickets.reserve(agents.size());
    shared.releases_in_flight.with([&](std::vector<ReleaseInFlight>& in_flight) {
      for (auto it = agents.begin(); it != agents.end();) {
        const ChildPtr& child = it->second;
        if (!child || !take(*child)) {
          ++it;
          continue;
        }
        child->releasing->store(true);
        tickets.push_back(begin_child_release(shared, in_flight, child));
        it = agents.erase(it);
      }
    });
  });
  return tickets;
}

// Remembers each departed child, logs its retire_release line and starts its
// release; the receivers of the outcomes, in the order taken.
std::vector<ReleaseWaiter> start_releases(Shared& shared, std::vector<ReleaseTicket> tickets, bool retire_now) {
  for (const ReleaseTicket& ticket : tickets) remember_departed_child(shared, ticket.child());
  std::vector<ReleaseWaiter> waiters;
  waiters.reserve(tickets.size());
  for (ReleaseTicket& ticket : tickets) {
    const std::string agent = enginelog::value(ticket.child()->agent_id);
    enginelog::info("retire_release",
                    retire_now ? fmt::format("agent={} reason=retireNow", agent) : fmt::format("agent={}", agent));
    waiters.push_back(spawn_child_release(shared, std::move(ticket)));
  }
  return waiters;
}

asio::awaitable<void> wait_all(std::vector<ReleaseWaiter> waiters) {
  for (ReleaseWaiter& waiter : waiters) co_await wait_release(std::move(waiter));
}

bool nothing_pending(const Shared& shared) {
  return shared.pending.with([](const auto& pending) { return pending.empty(); });
}

// ---- Retire now -----------------------------------------------------------------

// Counts the final sweeps still running; the last one to end raises `done`.
struct SweepCount {
  explicit SweepCount(std::size_t n) : left(n) {}
  std::atomic<std::size_t> left;
  runtime::Watch<bool> done{false};
};

// Lowers the count when the sweep's frame goes, on every path.
class SweepDone {
 public:
  explicit SweepDone(std::shared_ptr<SweepCount> count) : count_(std::move(count)) {}
  SweepDone(SweepDone&& other) noexcept : count_(std::move(other.count_)) {}
  SweepDone& operator=(SweepDone&&) = delete;
  SweepDone(const SweepDone&) = delete;
  SweepDone& operator=(const SweepDone&) = delete;
  ~SweepDone() {
    if (count_ && count_->left.fetch_sub(1) == 1) count_->done.set(true);
  }

 private:
  std::shared_ptr<SweepCount> count_;  // null once moved from
};

asio::awaitable<void> sweep_one(ChildPtr child, SweepDone done) {
  SweepDone held = std::move(done);
  try {
    // Made in a statement of its own: g++ 12 destroys a defaulted aggregate
    // argument twice when it is created in the statement of the co_await.
    child::SweepOptions options;
    asio::awaitable<void> sweep = child::retire_now_sweep(std::move(child), std::move(options));
    co_await std::move(sweep);
  } catch (const std::exception&) {
    // The sweep reports its own failures; the shutdown goes on.
  }
}

// Sweeps the trees of every child at once and waits until each sweep is over.
asio::awaitable<void> sweep_all(const std::vector<ChildPtr>& children) {
  if (children.empty()) co_return;
  auto count = std::make_shared<SweepCount>(children.size());
  runtime::WatchReceiver<bool> done = count->done.subscribe();
  const auto executor = co_await asio::this_coro::executor;
  for (const ChildPtr& child : children) {
    SweepDone mark(count);
    asio::co_spawn(executor, sweep_one(child, std::move(mark)), asio::detached);
  }
  co_await wait_watch(std::move(done));
}

asio::awaitable<void> retire_now_task(std::shared_ptr<Shared> shared, std::vector<ChildPtr> interrupted,
                                      Clock::time_point requested) {
  // The interrupted turns get a moment to end on their own.
  const auto turn_deadline = Clock::now() + kTurnWait;
  auto turns_open = [&] {
    return std::any_of(interrupted.begin(), interrupted.end(),
                       [](const ChildPtr& c) { return c->alive->load() && turn_in_flight(*c); });
  };
  while (Clock::now() < turn_deadline && turns_open()) co_await nap(kTurnPoll);
  interrupted.clear();

  const std::size_t limit = settings_snapshot(*shared).retire_passes.value_or(kDefaultRetirePasses);
  std::size_t released = 0;
  for (std::size_t pass = 0; pass < limit;) {
    ++pass;
    std::vector<ReleaseTicket> tickets = take_for_release(*shared, [](const child::ChildHandle&) { return true; });
    released += tickets.size();
    std::vector<ReleaseWaiter> waiters = start_releases(*shared, std::move(tickets), true);
    co_await wait_all(std::move(waiters));
    co_await retry_unconfirmed_releases(shared, true);
    if (live_agent_count(*shared) == 0 && nothing_pending(*shared) && shared->releases_in_flight_count.load() == 0) {
      break;
    }
    // A child registered after this drain is taken by the next pass.
    co_await nap(kRoundPause);
  }

  const std::vector<ChildPtr> known = known_children(*shared);
  co_await sweep_all(known);

  std::size_t unconfirmed = 0;
  std::string pids;
  for (const ChildPtr& child : known) {
    if (child->reaped->copy()) continue;
    if (unconfirmed++ != 0) pids += ',';
    pids += std::to_string(child->pid);
  }
  if (unconfirmed != 0) enginelog::warn("retire_now_unconfirmed", fmt::format("count={} pids={}", unconfirmed, pids));
  enginelog::info("retire_now_done", fmt::format("released={} took_ms={}", released, whole_ms_since(requested)));
  enginelog::info("retire_exit", fmt::format("uptime_s={}", whole_seconds_since(shared->started)));
  record_exit_reason(*shared, ExitReason::retire_now);
  raise_shutdown(*shared);
}

// ---- Retire when idle ----------------------------------------------------------------

bool superseded(const Shared& shared) {
  if (!shared.retire_now_started.load()) return false;
  enginelog::info("retire_when_idle_superseded", "reason=retireNow");
  return true;
}

// Nothing alive, nothing pending, nothing in flight and nothing unconfirmed.
bool nothing_left(const Shared& shared) {
  if (live_agent_count(shared) != 0 || !nothing_pending(shared)) return false;
  return shared.releases_in_flight.with([&](const std::vector<ReleaseInFlight>&) {
    if (shared.releases_in_flight_count.load() != 0) return false;
    return shared.unconfirmed_releases.with([](const std::vector<ChildPtr>& list) { return list.empty(); });
  });
}

asio::awaitable<void> retire_when_idle_task(std::shared_ptr<Shared> shared) {
  const milliseconds every = settings_snapshot(*shared).retire_wait_retry_every.value_or(kDefaultRetryEvery);
  auto next_retry = Clock::now() + every;
  if (superseded(*shared)) co_return;
  for (;;) {
    std::vector<ReleaseTicket> tickets = take_for_release(
        *shared, [](const child::ChildHandle& c) { return c.alive->load() && !child::is_busy(c); });
    std::vector<ReleaseWaiter> waiters = start_releases(*shared, std::move(tickets), false);
    co_await wait_all(std::move(waiters));

    const std::size_t unconfirmed = shared->unconfirmed_releases.with([](const auto& list) { return list.size(); });
    if (unconfirmed > 0 && Clock::now() >= next_retry) {
      enginelog::info("retire_wait_unconfirmed", fmt::format("count={}", unconfirmed));
      co_await retry_unconfirmed_releases(shared, false);
      next_retry = Clock::now() + every;
    }
    if (nothing_left(*shared)) break;

    co_await nap(kRoundPause);
    if (superseded(*shared)) co_return;
  }
  enginelog::info("retire_exit", fmt::format("uptime_s={}", whole_seconds_since(shared->started)));
  record_exit_reason(*shared, ExitReason::retire);
  raise_shutdown(*shared);
}

}  // namespace

bool request_retire_now(Shared& shared) {
  if (shared.retire_now_started.exchange(true)) return false;
  shared.retiring.store(true);
  const auto requested = Clock::now();

  // What the retire found, counted before the interrupts: an interrupted
  // turn can end before the line is written.
  const std::size_t live_agents = live_agent_count(shared);
  const std::size_t busy_agents = busy_agent_count(shared);
  std::vector<ChildPtr> busy = children_snapshot(shared);
  std::erase_if(busy, [](const ChildPtr& c) { return !c || !c->alive->load() || !turn_in_flight(*c); });
  std::size_t interrupted = 0;
  for (const ChildPtr& child : busy) {
    if (child::interrupt(*child, true)) ++interrupted;
  }
  enginelog::info("retire_now",
                  fmt::format("live_agents={} busy_agents={} interrupted={}", live_agents, busy_agents, interrupted));
  start(shared, retire_now_task(shared.shared_from_this(), std::move(busy), requested));
  return true;
}

void request_retire_when_idle(Shared& shared) {
  if (shared.retiring.exchange(true)) return;
  enginelog::info("retire_requested",
                  fmt::format("live_agents={} busy_agents={}", live_agent_count(shared), busy_agent_count(shared)));
  start(shared, retire_when_idle_task(shared.shared_from_this()));
}

}  // namespace server
