/*
 * Loops on a timer, cleaning up after the engine's children and deciding whether the engine should
 * go on. A tick retries unfinished releases, gives back idle owner claims and updates the ledger,
 * then drops dead children and reaps those whose working directory is gone. Next it gathers the
 * abandonment facts: a reason ends the children and then the engine, and without one the launcher
 * watch runs. File checks and ledger work go to the blocking pool, which keeps them off the
 * io_context threads. Steps fail separately, so an exception in one is logged and does not end the
 * loop.
 */
#include "engine/server/lifecycle/reaper_run.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/keeper/keeper.hpp"
#include "engine/reaper/abandon.hpp"
#include "engine/reaper/ledger.hpp"
#include "engine/server/lifecycle/keeper_check.hpp"
#include "engine/server/lifecycle/release_tickets.hpp"
#include "engine/server/lifecycle/shutdown.hpp"
#include "engine/server/lifecycle/spawn_claim.hpp"
#include "engine/server/lifecycle/agent_table.hpp"
#include "engine/server/lifecycle/binary_present.hpp"
#include "engine/startup_env/startup_env.hpp"
#include "kit/clock.hpp"
#include "runtime/blocking.hpp"

namespace reaper {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using server::ChildPtr;
using server::Shared;

// The timer lives in the coroutine's frame, so it outlasts the wait. A cancelled wait leaves here
// as an exception.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds span) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// Cuts off fractions, so 1999 ms gives 1. A negative span gives 0, because the unsigned cast would
// turn it into a huge number.
std::uint64_t whole_seconds(Clock::duration span) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A failed step is logged and the tick goes on with the next one.
void log_step_failure(std::string_view step, std::exception_ptr error) {
  // Stays as it is for an exception that does not derive from `std::exception`.
  std::string what = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  enginelog::warn("reaper_step_failed", fmt::format("step={} err={}", step, enginelog::value(what)));
}

// The working directory (links followed) is there and is a directory.
bool directory_present(const std::string& path) {
  // A plain file at the path counts as absent as well.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A child that has exited does not count, even if its record still shows unfinished work.
bool any_busy(const Shared& shared) {
  for (const ChildPtr& child : server::children_snapshot(shared)) {
    if (child->alive->load() && child::has_unfinished_work(*child)) return true;
  }
  return false;
}

// ---- Tick steps -----------------------------------------------------------------

boost::asio::awaitable<void> keep_ledger(std::shared_ptr<Shared> shared) {
  const std::shared_ptr<reaper::ChildLedger>* slot = shared->child_ledger.get();
  if (slot == nullptr || !*slot) co_return;
  // An own copy of the pointer, which the two jobs capture, keeps the ledger alive while this
  // coroutine is suspended.
  std::shared_ptr<reaper::ChildLedger> ledger = *slot;
  std::vector<std::uint32_t> pids = server::known_child_pids(*shared);
  auto keep = [ledger, pids = std::move(pids)] { ledger->retain_live(pids); };
  co_await runtime::blocking(std::move(keep));
  // Spares a second trip to the blocking pool when nothing was retained.
  if (!ledger->has_retained()) co_return;
  auto retry = [ledger] { ledger->retry_orphans(); };
  co_await runtime::blocking(std::move(retry));
}

// Children already dead are unregistered without a signal. The working directories of the others
// are checked in one blocking job, and those without a directory are reaped.
boost::asio::awaitable<void> children_pass(std::shared_ptr<Shared> shared, RunOptions options) {
  std::vector<ChildPtr> children = server::children_snapshot(*shared);
  std::vector<ChildPtr> running;
  for (ChildPtr& child : children) {
    if (!child->alive->load()) {
      server::unregister_child(*shared, child, false);
    } else {
      running.push_back(std::move(child));
    }
  }
  if (running.empty()) co_return;

  std::vector<std::string> dirs;
  dirs.reserve(running.size());
  // Paths are copied in the order of `running`, so `present[i]` answers for `running[i]`; neither
  // list may be reordered in between.
  for (const ChildPtr& child : running) dirs.push_back(child->cwd);
  auto check = [dirs = std::move(dirs)] {
    std::vector<bool> present;
    present.reserve(dirs.size());
    for (const std::string& dir : dirs) present.push_back(directory_present(dir));
    return present;
  };
  std::vector<bool> present = co_await runtime::blocking(std::move(check));
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (present[i]) continue;
    // Children are reaped one after another, so a stubborn one delays the next by up to its two
    // waits.
    co_await reap_child(shared, running[i], kReasonCwdGone, options);
  }
}

// Ends an engine that has a reason to go: records the reason, reaps the live children, unregisters
// the dead ones, then shuts down or retires.
boost::asio::awaitable<void> abandon(std::shared_ptr<Shared> shared, std::string_view reason,
                                     std::optional<Clock::duration> idle, std::optional<std::string> flavor,
                                     RunOptions options) {
  // Recorded before the first wait, so the reason stands while the children are still being ended.
  // Any reason other than the missing binary is filed as abandoned.
  server::record_exit_reason(*shared, reason == kReasonBinaryGone ? server::ExitReason::binary_gone
                                                                  : server::ExitReason::abandoned);
  std::vector<ChildPtr> children = server::children_snapshot(*shared);
  enginelog::warn("daemon_abandoned",
                  fmt::format("reason={} uptime_s={} idle_s={} children={} flavor={}", reason,
                              whole_seconds(Clock::now() - shared->started), idle ? whole_seconds(*idle) : 0,
                              children.size(), flavor ? enginelog::value(*flavor) : std::string("-")));
  for (const ChildPtr& child : children) {
    if (child->alive->load()) {
      co_await reap_child(shared, child, kReasonAbandoned, options);
    } else {
      server::unregister_child(*shared, child, false);
    }
  }
  // Counted after the loop, since a child that survived its signals is listed only then. A single
  // one is enough to turn the immediate shutdown into a retire when idle.
  const std::size_t unconfirmed = server::releasing_snapshot(*shared).size();
  if (unconfirmed != 0) {
    enginelog::info("retire_wait_unconfirmed", fmt::format("count={} reason={}", unconfirmed, reason));
    server::request_retire_when_idle(*shared);
  } else {
    server::raise_shutdown(*shared);
  }
}

}  // namespace

// ---- Public -----------------------------------------------------------------------

boost::asio::awaitable<bool> wait_exited(ChildPtr child, std::chrono::milliseconds limit,
                                         std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The state is read before the deadline is tested, so a limit of 0 still gets one look and an
    // exit during the last sleep counts. With a limit of 100 ms and a poll of 30 ms it looks at
    // about 0, 30, 60, 90 and 120 ms.
    const bool reaped = child->reaped->copy();
    if (reaped || Clock::now() >= deadline) co_return reaped;
    co_await sleep_for(poll);
  }
}

// Sends SIGTERM, waits up to `kill_grace`, then sends SIGKILL and waits up to `kill_wait`. The
// child is unregistered in either case; its descendants are swept only when it is gone.
boost::asio::awaitable<void> reap_child(std::shared_ptr<Shared> shared, ChildPtr child, std::string_view reason,
                                        RunOptions options) {
  const std::string agent = enginelog::value(child->agent_id);
  const std::uint32_t pid = child->pid;
  enginelog::warn("child_reaping", fmt::format("agent={} pid={} reason={}", agent, pid, reason));
  // Photographed before any signal: once the child has exited its
  // descendants can no longer be found from its pid.
  proctree::Snapshot tree = co_await child::tree_snapshot(child);

  std::string_view outcome;
  // A signal to pid 0 or 1 would reach a whole process group or init.
  if (pid <= 1 || !child::signal_child(*child, SIGTERM)) {
    outcome = "alreadyGone";
  } else {
    const bool ended = co_await wait_exited(child, options.kill_grace, options.exit_poll);
    if (ended) {
      outcome = "sigterm";
    } else if (!child::signal_child(*child, SIGKILL)) {
      outcome = "sigterm";  // it exited in between
    } else {
      const bool killed = co_await wait_exited(child, options.kill_wait, options.exit_poll);
      // Even SIGKILL can go unconfirmed within the wait, for instance while the process is stuck
      // in a system call.
      outcome = killed ? "sigkill" : "survived";
    }
  }

  if (outcome == "survived") {
    // Photographed again because the child may have started more processes during the waits; the
    // merge keeps those seen earlier.
    proctree::Snapshot again = co_await child::tree_snapshot(child);
    tree.merge(std::move(again));
    // Nothing is swept on this path, so the tree is left on the child for whoever finishes the
    // release.
    child::note_tree(*child, std::move(tree));
    // Stays listed as unconfirmed: the release retries of later ticks go on.
    server::unregister_child(*shared, child, true);
    enginelog::warn("child_reaped",
                    fmt::format("agent={} pid={} reason={} outcome={}", agent, pid, reason, outcome));
    co_return;
  }
  // The agent leaves the table before the sweep, so the sweep's duration does not keep its entry
  // there.
  server::unregister_child(*shared, child, false);
  enginelog::warn("child_reaped", fmt::format("agent={} pid={} reason={} outcome={}", agent, pid, reason, outcome));
  std::string agent_id = child->agent_id;
  std::string cause = "reap";
  // Also runs for a child that was already gone, since its descendants can outlive it. The tree
  // was taken at the start, so it need not be looked up from the dead pid.
  co_await child::sweep_tree(std::move(tree), std::move(agent_id), std::move(cause), pid, options.sweep);
}

// Steps run strictly in order: dead and homeless children are dealt with before the engine's own
// future is judged. Each step has its own try block, and the handlers only log, because `co_await`
// is not allowed inside a catch.
boost::asio::awaitable<void> tick(std::shared_ptr<Shared> shared, RunOptions options) {
  const std::optional<std::string> flavor = engine::flavor_from_env();
  const std::optional<std::string> role = engine::role_from_env();
  const std::chrono::seconds grace(keeper::abandon_grace_from_env());
  // An engine already on its way out gets none of the steps below.
  if (shared->retiring.load()) co_return;

  try {
    co_await server::retry_unconfirmed_releases(shared, false);
  } catch (...) {
    log_step_failure("releaseRetry", std::current_exception());
  }

  if (shared->owner_claims.filled()) {
    try {
      // Runs on the blocking pool because it waits for the table locks and gives up file locks.
      auto give_back = [shared] { server::release_idle_owner_claims(*shared); };
      co_await runtime::blocking(std::move(give_back));
    } catch (...) {
      log_step_failure("ownerClaims", std::current_exception());
    }
  }

  try {
    co_await keep_ledger(shared);
  } catch (...) {
    log_step_failure("childLedger", std::current_exception());
  }

  try {
    co_await children_pass(shared, options);
  } catch (...) {
    log_step_failure("children", std::current_exception());
  }

  std::optional<std::string_view> reason;
  // Measured once, so the decision and the line logged by `abandon` use the same figure.
  const std::optional<Clock::duration> idle = server::idle_for(*shared);
  try {
    auto present = [shared] { return server::binary_present(*shared); };
    const bool binary = co_await runtime::blocking(std::move(present));
    reaper::AbandonFacts facts;
    facts.abandon_grace = grace;
    facts.idle = idle;
    // Idle children do not hold an abandoned engine: only connected clients
    // and unfinished work do.
    facts.live_children = shared->connections.load();
    facts.unfinished_work = any_busy(*shared);
    facts.executable_present = binary;
    facts.flavor = flavor;
    facts.role = role;
    // If anything above throws, `reason` stays empty and the engine is not abandoned on incomplete
    // facts.
    reason = reaper::abandon_reason(facts);
  } catch (...) {
    log_step_failure("abandonment", std::current_exception());
  }
  if (reason) {
    try {
      co_await abandon(shared, *reason, idle, flavor, options);
    } catch (...) {
      log_step_failure("abandonment", std::current_exception());
    }
    // Reached after a failed abandonment too, so the launcher watch does not run in the same tick.
    co_return;
  }

  if (server::keeper_entry(*shared) != nullptr) {
    try {
      // Wall-clock time, because the marker lies on disk and may be compared after a restart, when
      // a steady clock could have another origin.
      auto check = [shared] { keeper::self_remove_check(*shared, kit::now_ms()); };
      co_await runtime::blocking(std::move(check));
    } catch (...) {
      log_step_failure("keeper", std::current_exception());
    }
  }
}

// Has no normal end. The grace is read here only for the log line; each tick reads it for itself.
boost::asio::awaitable<void> run(std::shared_ptr<Shared> shared, RunOptions options) {
  const std::uint64_t grace = keeper::abandon_grace_from_env();
  enginelog::info("reaper_start",
                  fmt::format("tick_s={} abandon_grace_s={} kill_grace_s={}",
                              std::chrono::duration_cast<std::chrono::seconds>(options.tick).count(), grace,
                              std::chrono::duration_cast<std::chrono::seconds>(options.kill_grace).count()));
  for (;;) {
    // The sleep comes first, so the first tick runs one full period after the start. It stands
    // outside the try block: a cancelled timer ends the loop, while a failed tick does not.
    co_await sleep_for(options.tick);
    try {
      // Awaited here, so ticks never overlap and a long one pushes the next back.
      co_await tick(shared, options);
    } catch (...) {
      log_step_failure("tick", std::current_exception());
    }
  }
}

}  // namespace reaper
