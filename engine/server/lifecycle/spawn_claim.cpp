#include "engine/server/lifecycle/spawn_claim.hpp"

#include <algorithm>
#include <utility>

#include "engine/server/lifecycle/agent_table.hpp"

namespace server {

// The one way to make a claim: claim_spawn, under the server locks.
struct ClaimAccess {
  static SpawnClaim make(std::string agent_id, std::shared_ptr<Shared> shared,
                         std::unique_ptr<runtime::Watch<bool>> done) {
    return SpawnClaim(std::move(agent_id), std::move(shared), std::move(done));
  }
};

SpawnClaim::SpawnClaim(std::string agent_id, std::shared_ptr<Shared> shared,
                       std::unique_ptr<runtime::Watch<bool>> done)
    : agent_id_(std::move(agent_id)), shared_(std::move(shared)), done_(std::move(done)) {}

SpawnClaim::SpawnClaim(SpawnClaim&& other) noexcept
    : agent_id_(std::move(other.agent_id_)), shared_(std::move(other.shared_)), done_(std::move(other.done_)) {}

SpawnClaim::~SpawnClaim() {
  if (!shared_) return;
  // Only the claim that made the entry removes it: while it exists no other
  // claim of the agent can be made.
  shared_->pending.with([&](auto& pending) { pending.erase(agent_id_); });
  start_owner_reconcile(*shared_, agent_id_);
  // Closing the completion signal last wakes the waiters only once the entry
  // is gone, so their next claim can succeed.
  done_.reset();
}

SpawnClaimOutcome claim_spawn(Shared& shared, std::string agent_id, std::string cwd) {
  ChildPtr departed;
  SpawnClaimOutcome outcome = shared.agents.with([&](auto& agents) -> SpawnClaimOutcome {
    return shared.pending.with([&](auto& pending) -> SpawnClaimOutcome {
      if (shared.retiring.load()) return ClaimRetiring{};

      if (const auto it = agents.find(agent_id); it != agents.end()) {
        if (it->second && it->second->alive->load()) return ClaimReuse{it->second};
        departed = std::move(it->second);
        agents.erase(it);
      }

      return shared.releases_in_flight.with([&](auto& in_flight) -> SpawnClaimOutcome {
        if (const auto it = pending.find(agent_id); it != pending.end()) {
          return ClaimSpawnInProgress{it->second.done.clone()};
        }
        for (const ReleaseInFlight& entry : in_flight) {
          if (entry.child && entry.child->agent_id == agent_id) {
            return ClaimReleaseInProgress{entry.outcome.clone(), entry.child};
          }
        }
        const bool unconfirmed = shared.unconfirmed_releases.with([&](const auto& list) {
          return std::any_of(list.begin(), list.end(),
                             [&](const ChildPtr& c) { return c && c->agent_id == agent_id; });
        });
        if (unconfirmed) return ClaimChildUnconfirmed{};

        auto done = std::make_unique<runtime::Watch<bool>>(false);
        pending.emplace(agent_id, PendingSpawn{std::move(cwd), done->subscribe(), false});
        return ClaimAccess::make(agent_id, shared.shared_from_this(), std::move(done));
      });
    });
  });
  if (departed) remember_departed_child(shared, departed);
  return outcome;
}

AdmitVerdict admit_spawn(Shared& shared, const std::string& agent_id, std::optional<std::size_t> machine_count,
                         std::optional<std::uint8_t> mem_free_pct, Limits limits) {
  return shared.agents.with([&](const auto& agents) -> AdmitVerdict {
    return shared.pending.with([&](auto& pending) -> AdmitVerdict {
      if (shared.retiring.load()) return AdmitRetiring{};

      std::size_t own = 0;
      for (const auto& [id, child] : agents) {
        if (child && child->alive->load()) ++own;
      }
      std::size_t in_flight = 0;
      for (const auto& [id, spawn] : pending) {
        if (spawn.admitted) ++in_flight;
      }
      const std::size_t own_count = own + in_flight;
      // A scan that saw fewer processes than this engine runs itself is stale.
      const std::size_t count = machine_count ? std::max(*machine_count, own) + in_flight : own_count;

      if (count >= limits.max_claude_procs) {
        return AdmitRefused{"capacity", machine_count.has_value(), count, own_count};
      }
      if (mem_free_pct && limits.min_mem_free_pct != 0 && *mem_free_pct < limits.min_mem_free_pct) {
        return AdmitRefused{"pressure", machine_count.has_value(), count, own_count};
      }
      if (const auto it = pending.find(agent_id); it != pending.end()) it->second.admitted = true;
      return AdmitAdmitted{};
    });
  });
}

bool register_child(Shared& shared, ChildPtr child) {
  ChildPtr replaced;
  const bool entered = shared.agents.with([&](auto& agents) {
    if (shared.retiring.load()) return false;
    ChildPtr& slot = agents[child->agent_id];
    replaced = std::exchange(slot, child);
    // From here on the child counts as live; its spawn must not count twice
    // for the rest of the claim.
    shared.pending.with([&](auto& pending) {
      if (const auto it = pending.find(child->agent_id); it != pending.end()) it->second.admitted = false;
    });
    return true;
  });
  // The replaced handle goes here, outside the lock.
  replaced.reset();
  if (entered) return false;

  child->releasing->store(true);
  ReleaseTicket ticket = shared.releases_in_flight.with(
      [&](auto& in_flight) { return begin_child_release(shared, in_flight, child); });
  spawn_child_release(shared, std::move(ticket));
  return true;
}

}  // namespace server
