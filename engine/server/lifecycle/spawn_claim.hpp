// The spawn claim of one agent (may a child be started for it at all, or is
// one running, starting or being released?), the machine limits of a spawn,
// the registration of the started child, and the owner-claim release that
// follows a spawn or a release once nothing of the agent is left.
//
// Contract: claim_spawn, admit_spawn and register_child only take the server
// locks in the record's order (agents -> pending -> releases_in_flight ->
// unconfirmed_releases) and never wait. owner_release and
// release_idle_owner_claims make file-lock system calls: call them from a
// thread that may block (the owner reconcile thread, the reaper's pool job).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/server/lifecycle/release_tickets.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "runtime/watch.hpp"

namespace server {

// Held by the dispatcher for one spawn request. Its end (destruction) removes
// the agent's `pending` entry, starts the owner reconcile for the agent, then
// closes the completion signal, which wakes every request waiting on it.
class SpawnClaim {
 public:
  SpawnClaim(SpawnClaim&& other) noexcept;
  SpawnClaim& operator=(SpawnClaim&&) = delete;
  SpawnClaim(const SpawnClaim&) = delete;
  SpawnClaim& operator=(const SpawnClaim&) = delete;
  ~SpawnClaim();

  const std::string& agent_id() const { return agent_id_; }

 private:
  friend struct ClaimAccess;
  SpawnClaim(std::string agent_id, std::shared_ptr<Shared> shared, std::unique_ptr<runtime::Watch<bool>> done);

  std::string agent_id_;
  std::shared_ptr<Shared> shared_;                 // null once moved from
  std::unique_ptr<runtime::Watch<bool>> done_;     // the completion signal's sending side
};

struct ClaimRetiring {};
struct ClaimReuse {
  ChildPtr child;
};
struct ClaimSpawnInProgress {
  runtime::WatchReceiver<bool> done;  // closes when the other spawn's claim ends
};
struct ClaimReleaseInProgress {
  ReleaseWaiter outcome;  // the in-flight release's outcome
  ChildPtr child;         // the child being released (its gone watch can be awaited too)
};
struct ClaimChildUnconfirmed {};
using SpawnClaimOutcome = std::variant<ClaimRetiring, ClaimReuse, ClaimSpawnInProgress, ClaimReleaseInProgress,
                                       ClaimChildUnconfirmed, SpawnClaim>;

// Decides, for one agent, whether a new child may be started; for a claim it
// enters the agent's `pending` entry with `cwd`. An agent-table entry whose
// child is no longer alive is removed and remembered (remember_departed_child)
// on the way, whatever the outcome.
SpawnClaimOutcome claim_spawn(Shared& shared, std::string agent_id, std::string cwd);

// Starts the thread "corrald-owner-reconcile" that runs owner_release for the
// agent; nothing when the engine runs without owner claims. A thread that
// cannot be started logs "owner_reconcile_deferred reason=threadSpawn".
void start_owner_reconcile(Shared& shared, std::string agent_id);

struct AdmitRefused {
  std::string reason;           // "capacity" or "pressure"
  bool machine_counted = false;  // the machine-wide count took part
  std::size_t count = 0;        // compared with the limit
  std::size_t own_count = 0;    // own live children + admitted spawns in flight
};
struct AdmitAdmitted {};
struct AdmitRetiring {};
using AdmitVerdict = std::variant<AdmitRefused, AdmitAdmitted, AdmitRetiring>;

// The machine limits of one spawn, under agents -> pending; an admitted spawn
// marks its pending entry so that it counts until its child is registered or
// its claim ends.
AdmitVerdict admit_spawn(Shared& shared, const std::string& agent_id, std::optional<std::size_t> machine_count,
                         std::optional<std::uint8_t> mem_free_pct, Limits limits);

// Enters the started child in the agent table (replacing an older entry of the
// agent) and answers false; from then on the child counts as live and its
// spawn no longer counts as admitted in flight. While the engine retires the
// child is not entered but released at once (marked releasing, a ticket and a
// release task) and the answer is true.
bool register_child(Shared& shared, ChildPtr child);

// Gives the agent's owner claim back when nothing of the agent is left (no
// agent-table entry, no pending spawn, no release in flight, no unconfirmed
// child); logs "owner_release agent=". Blocking; nothing without owner claims.
void owner_release(Shared& shared, const std::string& agent_id);
// owner_release for every claim held.
void release_idle_owner_claims(Shared& shared);

}  // namespace server
