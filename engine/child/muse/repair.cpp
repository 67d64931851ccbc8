#include "engine/child/muse/repair.hpp"

#include <algorithm>
#include <csignal>
#include <optional>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/child/events.hpp"
#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/history/muse_journal.hpp"
#include "kit/clock.hpp"
#include "kit/io_error.hpp"
#include "runtime/blocking.hpp"

namespace child {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How often the wait looks at the reaped flag: the exit watcher sets it the
// moment it has waited for the process, and announces nothing sooner.
constexpr std::chrono::milliseconds kExitPoll{10};

// True once the exit watcher has seen the child's process end, false when
// `limit` passes first.
asio::awaitable<bool> wait_exit(Slot<bool> reaped, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (reaped->copy()) co_return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return false;
    timer.expires_after(std::min<Clock::duration>(kExitPoll, deadline - now));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

kit::IoError other(std::string context) { return kit::IoError{kit::IoKind::Other, 0, std::move(context)}; }

asio::awaitable<void> muse_clear_repair(MuseRepairJob job, std::chrono::milliseconds exit_wait) {
  // 1-2: the child's end; its stdin is closed already, which ends a Muse
  // child that is still well.
  muse_journal::RepairResult outcome = muse_journal::RepairNoChange{};
  bool ended = co_await wait_exit(job.child.reaped, exit_wait);
  if (!ended) {
    (void)signal_child(job.agent_id, job.pid, job.child.reaped, job.signal_filter.get(), SIGKILL);
    ended = co_await wait_exit(job.child.reaped, exit_wait);
    if (!ended) outcome = other("child still running");
  }

  // 3-4: the journal repair, once nothing writes the journal any more.
  if (ended) {
    std::string stamp = std::to_string(kit::now_ms());
    auto repair = [journal = job.journal, sequence = job.sequence, call_id = job.call_id, stamp = std::move(stamp)] {
      return muse_journal::repair_cleared_tool_result(journal, sequence, call_id, stamp);
    };
    std::optional<muse_journal::RepairResult> result;
    try {
      result = co_await runtime::blocking(std::move(repair));
    } catch (...) {
      result.reset();
    }
    outcome = result ? std::move(*result) : muse_journal::RepairResult{other("repair task failed")};
  }

  // 5-6.
  muse_clear_repair_report(std::move(job), outcome);
}

}  // namespace

void muse_clear_repair_report(MuseRepairJob job, const muse_journal::RepairResult& outcome) {
  const std::string head = fmt::format("agent={} sequence={}", enginelog::value(job.agent_id), job.sequence);
  if (std::holds_alternative<muse_journal::RepairDropped>(outcome)) {
    enginelog::info("muse_clear_repair", head + " outcome=dropped");
    emit(*job.child.events, protocol::Error{"noChild", "Muse could not load this session; repaired it, restarting",
                                            std::nullopt, std::nullopt});
    return;
  }
  if (const kit::IoError* error = std::get_if<kit::IoError>(&outcome)) {
    enginelog::warn("muse_clear_repair", fmt::format("{} outcome=failed kind={}", head, kit::kind_name(error->kind)));
  } else {
    enginelog::warn("muse_clear_repair", head + " outcome=not_found");
  }
  // Nothing was repaired: the user sees Muse's own refusal and the agent is idle.
  emit_event(*job.child.events, std::make_shared<const json::Value>(std::move(job.withheld)));
  emit(*job.child.events, protocol::TurnIdle{false});
}

void start_muse_clear_repair(asio::io_context& io, MuseRepairJob job, std::chrono::milliseconds exit_wait) {
  std::string agent = job.agent_id;
  asio::co_spawn(io, muse_clear_repair(std::move(job), exit_wait), [agent = std::move(agent)](std::exception_ptr e) {
    if (!e) return;
    // Never expected: a failure inside the task is logged, not rethrown.
    std::string what = "unknown";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = enginelog::value(ex.what());
    } catch (...) {
    }
    enginelog::warn("muse_clear_repair_failed", fmt::format("agent={} err={}", enginelog::value(agent), what));
  });
}

std::function<void(MuseRepairJob)> muse_repair_starter(asio::io_context& io) {
  return [&io](MuseRepairJob job) { start_muse_clear_repair(io, std::move(job)); };
}

}  // namespace child
