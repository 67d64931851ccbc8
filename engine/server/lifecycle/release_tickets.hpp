// Release tickets: every release of an agent's child, whoever asks for it
// (release and releaseIfIdle requests, retire now, retire when idle, the
// retry passes, the reaper), is one ticket. The ticket lists the release as in
// flight while it runs, lets others wait for its outcome, and makes sure that
// a child whose exit could not be confirmed is remembered (the unconfirmed
// list) so that it can be released again later.
//
// Contract: the ticket is made under the `releases_in_flight` lock (taken by
// the caller, after `agents` when both are held) and carried out by one child
// release task; the end of the ticket (its destruction) removes the in-flight
// entry, lowers the count, publishes the outcome and starts the owner
// reconcile. Since its end takes `releases_in_flight`, a ticket must never end
// while its maker still holds that lock: move it out first. Nothing here holds
// a lock across an await.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/server/lifecycle/shared.hpp"
#include "runtime/watch.hpp"

namespace server {

// The receiving side of a ticket's outcome: none while the release runs, then
// true (exit confirmed) or false (unconfirmed); closes when the ticket ends.
using ReleaseWaiter = runtime::WatchReceiver<std::optional<bool>>;

class ReleaseTicket {
 public:
  ReleaseTicket(ReleaseTicket&& other) noexcept;
  ReleaseTicket& operator=(ReleaseTicket&&) = delete;
  ReleaseTicket(const ReleaseTicket&) = delete;
  ReleaseTicket& operator=(const ReleaseTicket&) = delete;
  // The end of the ticket: a ticket that never got an outcome counts as
  // unconfirmed (the child is listed as such); then the in-flight entries of
  // the child are removed, the count lowered, the outcome published and the
  // owner reconcile started for the child's agent.
  ~ReleaseTicket();

  const ChildPtr& child() const { return child_; }
  // A further receiver of the outcome.
  ReleaseWaiter waiter() const;
  // Written once by the release task.
  void set_outcome(bool confirmed);

 private:
  friend ReleaseTicket begin_child_release(Shared& shared, std::vector<ReleaseInFlight>& in_flight, ChildPtr child);
  ReleaseTicket(std::shared_ptr<Shared> shared, ChildPtr child,
                std::unique_ptr<runtime::Watch<std::optional<bool>>> outcome_tx);

  std::shared_ptr<Shared> shared_;  // null once moved from
  ChildPtr child_;                  // the child being released
  std::unique_ptr<runtime::Watch<std::optional<bool>>> outcome_tx_;  // the outcome's sending side; closed at the end
  std::uint8_t outcome_ = 2;  // 2 pending, 1 confirmed, 0 unconfirmed
};

// Opens a ticket: appends (child, outcome receiver) to `in_flight` (the
// caller holds the `releases_in_flight` lock and passes its list) and raises
// `releases_in_flight_count`. Starts nothing.
ReleaseTicket begin_child_release(Shared& shared, std::vector<ReleaseInFlight>& in_flight, ChildPtr child);

// Starts the child release task on the shared io_context (`shared.io`) with
// the ticket and returns a receiver of its outcome at once. The task runs
// child::release_task; an unconfirmed exit lists the child as unconfirmed, a
// confirmed one takes it off that list, before the ticket ends and publishes
// the outcome. A failed task, or one the runtime drops before it decides,
// counts as unconfirmed; so does a ticket handed over while `shared.io` is
// still empty (it ends at once).
ReleaseWaiter spawn_child_release(Shared& shared, ReleaseTicket ticket);

// True when the release behind `waiter` confirmed the exit; false when it did
// not, or the ticket ended without an outcome. Completes once the ticket has
// ended, whatever its end: it never waits for a ticket that is gone.
boost::asio::awaitable<bool> wait_release(ReleaseWaiter waiter);

// Lists the child as unconfirmed unless the same handle is listed already.
void note_unconfirmed_release(Shared& shared, const ChildPtr& child);

// One retry pass over the unconfirmed children, one release at a time
// ("child_release_retry agent= pid= attempt="); with only_reaped, children
// whose process has not been reaped are left alone; without it the pass stops
// once retire now has started ("child_release_retry_stopped reason=retireNow left=").
boost::asio::awaitable<void> retry_unconfirmed_releases(std::shared_ptr<Shared> shared, bool only_reaped);

// Every child the engine still knows about (the agent table, the releases in
// flight, the unconfirmed list), each once, in that order.
std::vector<ChildPtr> known_children(const Shared& shared);
std::vector<std::uint32_t> known_child_pids(const Shared& shared);

}  // namespace server
