#include "engine/server/lifecycle/release_tickets.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "engine/child/release.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/server/lifecycle/spawn_claim.hpp"
#include "runtime/async.hpp"

namespace server {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kPending = 2;
constexpr std::uint8_t kConfirmed = 1;
constexpr std::uint8_t kUnconfirmed = 0;

// Takes every entry of this very child (handle identity) off the unconfirmed
// list; the taken references are dropped after the lock is let go.
void drop_unconfirmed(Shared& shared, const ChildPtr& child) {
  std::vector<ChildPtr> taken = shared.unconfirmed_releases.with([&](std::vector<ChildPtr>& list) {
    std::vector<ChildPtr> out;
    const auto keep_end = std::stable_partition(list.begin(), list.end(), [&](const ChildPtr& c) { return c != child; });
    std::move(keep_end, list.end(), std::back_inserter(out));
    list.erase(keep_end, list.end());
    return out;
  });
}

// The release task around child::release_task: the verdict's bookkeeping
// happens before the ticket publishes it, so a waiter that hears "unconfirmed"
// finds the child on the unconfirmed list already.
asio::awaitable<void> run_release(std::shared_ptr<Shared> shared, ReleaseTicket ticket) {
  ReleaseTicket held = std::move(ticket);
  const ChildPtr child = held.child();
  bool decided = false;
  child::ReleaseOutcome verdict = child::ReleaseOutcome::unconfirmed;
  try {
    // Made in a statement of its own: g++ 12 destroys a defaulted aggregate
    // argument twice when it is created in the statement of the co_await.
    child::SweepOptions sweep;
    boost::asio::awaitable<child::ReleaseOutcome> task = child::release_task(child, std::move(sweep));
    verdict = co_await std::move(task);
    decided = true;
  } catch (const std::exception&) {
    // Left without an outcome: the end of the ticket counts it unconfirmed.
  }
  if (!decided) co_return;
  if (verdict == child::ReleaseOutcome::confirmed) {
    // An earlier unconfirmed release of the same child is settled now.
    drop_unconfirmed(*shared, child);
    held.set_outcome(true);
  } else {
    note_unconfirmed_release(*shared, child);
    held.set_outcome(false);
  }
}

}  // namespace

// ---- The ticket -------------------------------------------------------------

ReleaseTicket::ReleaseTicket(std::shared_ptr<Shared> shared, ChildPtr child,
                             std::unique_ptr<runtime::Watch<std::optional<bool>>> outcome_tx)
    : shared_(std::move(shared)), child_(std::move(child)), outcome_tx_(std::move(outcome_tx)) {}

ReleaseTicket::ReleaseTicket(ReleaseTicket&& other) noexcept
    : shared_(std::move(other.shared_)),
      child_(std::move(other.child_)),
      outcome_tx_(std::move(other.outcome_tx_)),
      outcome_(other.outcome_) {}

ReleaseTicket::~ReleaseTicket() {
  if (!shared_) return;
  Shared& shared = *shared_;
  // Dropped before the release decided (cancelled, failed, never started).
  if (outcome_ == kPending) {
    if (child_) note_unconfirmed_release(shared, child_);
    outcome_ = kUnconfirmed;
  }
  std::vector<ReleaseInFlight> removed = shared.releases_in_flight.with([&](std::vector<ReleaseInFlight>& list) {
    std::vector<ReleaseInFlight> out;
    const auto keep_end = std::stable_partition(list.begin(), list.end(),
                                                [&](const ReleaseInFlight& e) { return e.child != child_; });
    std::move(keep_end, list.end(), std::back_inserter(out));
    list.erase(keep_end, list.end());
    return out;
  });
  removed.clear();
  shared.releases_in_flight_count.fetch_sub(1);
  if (outcome_tx_) {
    outcome_tx_->set(outcome_ == kConfirmed);
    // Closing wakes every receiver once more, also those that joined late.
    outcome_tx_->close();
  }
  if (child_) start_owner_reconcile(shared, child_->agent_id);
}

ReleaseWaiter ReleaseTicket::waiter() const { return outcome_tx_->subscribe(); }

void ReleaseTicket::set_outcome(bool confirmed) { outcome_ = confirmed ? kConfirmed : kUnconfirmed; }

ReleaseTicket begin_child_release(Shared& shared, std::vector<ReleaseInFlight>& in_flight, ChildPtr child) {
  // The ticket is made only once nothing can fail any more: a ticket ending
  // here would take the releases_in_flight lock the caller holds.
  auto outcome_tx = std::make_unique<runtime::Watch<std::optional<bool>>>(std::nullopt);
  in_flight.push_back(ReleaseInFlight{child, outcome_tx->subscribe()});
  shared.releases_in_flight_count.fetch_add(1);
  return ReleaseTicket(shared.shared_from_this(), std::move(child), std::move(outcome_tx));
}

ReleaseWaiter spawn_child_release(Shared& shared, ReleaseTicket ticket) {
  ReleaseWaiter waiter = ticket.waiter();
  asio::io_context* const* io = shared.io.get();
  // Without the runtime nothing can carry the release out: the ticket ends
  // here, counted unconfirmed, and its waiters hear so at once.
  if (io == nullptr || *io == nullptr) return waiter;
  asio::co_spawn(asio::make_strand(**io), run_release(shared.shared_from_this(), std::move(ticket)), asio::detached);
  return waiter;
}

asio::awaitable<bool> wait_release(ReleaseWaiter waiter) {
  for (;;) {
    const std::optional<bool> now = waiter.get_and_mark();
    if (now) co_return *now;
    const std::optional<std::optional<bool>> changed = co_await runtime::next_change(waiter);
    // Closed with no outcome: the ticket ended without one.
    if (!changed) co_return waiter.get().value_or(false);
    if (*changed) co_return **changed;
  }
}

void note_unconfirmed_release(Shared& shared, const ChildPtr& child) {
  if (!child) return;
  shared.unconfirmed_releases.with([&](std::vector<ChildPtr>& list) {
    if (std::find(list.begin(), list.end(), child) == list.end()) list.push_back(child);
  });
}

// ---- Retries ----------------------------------------------------------------

asio::awaitable<void> retry_unconfirmed_releases(std::shared_ptr<Shared> shared, bool only_reaped) {
  const std::vector<ChildPtr> copy = releasing_snapshot(*shared);
  const std::size_t n = copy.size();
  for (std::size_t i = 0; i < n; ++i) {
    const ChildPtr& child = copy[i];
    if (!only_reaped && shared->retire_now_started.load()) {
      enginelog::info("child_release_retry_stopped", fmt::format("reason=retireNow left={}", n - i));
      co_return;
    }
    if (!child) continue;
    if (only_reaped && !child->reaped->copy()) continue;

    auto open = [&](std::vector<ReleaseInFlight>& in_flight) -> std::optional<ReleaseTicket> {
      const bool listed = shared->unconfirmed_releases.with([&](const std::vector<ChildPtr>& list) {
        return std::find(list.begin(), list.end(), child) != list.end();
      });
      if (!listed) return std::nullopt;
      // A release of it is under way already; that one decides.
      const bool in_progress = std::any_of(in_flight.begin(), in_flight.end(),
                                           [&](const ReleaseInFlight& e) { return e.child == child; });
      if (in_progress) return std::nullopt;
      return begin_child_release(*shared, in_flight, child);
    };
    std::optional<ReleaseTicket> ticket = shared->releases_in_flight.with(open);
    if (!ticket) continue;

    const std::uint64_t attempt = shared->release_attempts.fetch_add(1) + 1;
    enginelog::warn("child_release_retry", fmt::format("agent={} pid={} attempt={}", enginelog::value(child->agent_id),
                                                       child->pid, attempt));
    ReleaseWaiter waiter = spawn_child_release(*shared, std::move(*ticket));
    ticket.reset();
    // One release at a time; its verdict leaves the child listed or not.
    co_await wait_release(std::move(waiter));
  }
}

// ---- What the engine still knows ------------------------------------------------

std::vector<ChildPtr> known_children(const Shared& shared) {
  std::vector<ChildPtr> out;
  auto add = [&](const ChildPtr& child) {
    if (child && std::find(out.begin(), out.end(), child) == out.end()) out.push_back(child);
  };
  shared.agents.with([&](const auto& agents) {
    shared.releases_in_flight.with([&](const std::vector<ReleaseInFlight>& in_flight) {
      shared.unconfirmed_releases.with([&](const std::vector<ChildPtr>& unconfirmed) {
        for (const auto& [id, child] : agents) add(child);
        for (const ReleaseInFlight& entry : in_flight) add(entry.child);
        for (const ChildPtr& child : unconfirmed) add(child);
      });
    });
  });
  return out;
}

std::vector<std::uint32_t> known_child_pids(const Shared& shared) {
  std::vector<std::uint32_t> pids;
  for (const ChildPtr& child : known_children(shared)) pids.push_back(child->pid);
  return pids;
}

}  // namespace server
