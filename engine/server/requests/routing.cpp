#include "engine/server/requests/routing.hpp"

#include <fmt/format.h>

#include <utility>

#include "engine/child/queries.hpp"
#include "engine/server/lifecycle/agent_table.hpp"
#include "engine/server/lifecycle/spawn_claim.hpp"
#include "engine/server_text/text.hpp"

namespace server {

namespace {

// The first in-flight release of the agent's child: a receiver of its outcome
// and the child's pid.
std::optional<ReleaseAlreadyReleasing> find_in_flight(const std::vector<ReleaseInFlight>& in_flight,
                                                      std::string_view agent_id) {
  for (const ReleaseInFlight& entry : in_flight) {
    if (entry.child && entry.child->agent_id == agent_id) {
      return ReleaseAlreadyReleasing{entry.outcome.clone(), entry.child->pid};
    }
  }
  return std::nullopt;
}

// Opens a ticket for the agent's child taken out of the agent table; the
// caller holds agents and passes the releases_in_flight list it holds.
ReleaseReleased release_removed(Shared& shared, std::vector<ReleaseInFlight>& in_flight, const ChildPtr& child) {
  child->releasing->store(true);
  return ReleaseReleased{begin_child_release(shared, in_flight, child)};
}

// The agent has no child in the table: join its release in flight, or open a
// new ticket for its unconfirmed child. The caller holds agents and passes the
// releases_in_flight list it holds.
template <class Outcome>
Outcome release_elsewhere(Shared& shared, std::vector<ReleaseInFlight>& in_flight, std::string_view agent_id) {
  if (auto joined = find_in_flight(in_flight, agent_id)) return std::move(*joined);
  if (ChildPtr unconfirmed = take_unconfirmed(shared, agent_id)) {
    return ReleaseReleased{begin_child_release(shared, in_flight, std::move(unconfirmed))};
  }
  return ReleaseNoChild{};
}

}  // namespace

// ---- Release routing -----------------------------------------------------------

ReleaseIfIdleOutcome release_if_idle(Shared& shared, const std::string& agent_id) {
  ChildPtr departed;
  ReleaseIfIdleOutcome outcome = shared.agents.with([&](auto& agents) -> ReleaseIfIdleOutcome {
    if (const auto it = agents.find(agent_id); it != agents.end() && it->second) {
      ChildPtr child = it->second;
      // A dead child has nothing under way, whatever its slots still say.
      if (child->alive->load()) {
        if (const auto reason = child::busy_reason(*child)) return ReleaseBusy{std::string(*reason)};
      }
      agents.erase(it);
      departed = child;
      return shared.releases_in_flight.with(
          [&](auto& in_flight) -> ReleaseIfIdleOutcome { return release_removed(shared, in_flight, child); });
    }
    return shared.releases_in_flight.with(
        [&](auto& in_flight) { return release_elsewhere<ReleaseIfIdleOutcome>(shared, in_flight, agent_id); });
  });
  if (departed) remember_departed_child(shared, departed);
  return outcome;
}

ReleaseOutcome release_agent(Shared& shared, const std::string& agent_id) {
  ChildPtr departed;
  ReleaseOutcome outcome = shared.agents.with([&](auto& agents) -> ReleaseOutcome {
    auto spawning = shared.pending.with([&](const auto& pending) -> std::optional<runtime::WatchReceiver<bool>> {
      const auto it = pending.find(agent_id);
      if (it == pending.end()) return std::nullopt;
      return it->second.done.clone();
    });
    if (spawning) return ReleaseSpawnInProgress{std::move(*spawning)};

    return shared.releases_in_flight.with([&](auto& in_flight) -> ReleaseOutcome {
      if (const auto it = agents.find(agent_id); it != agents.end()) {
        ChildPtr child = std::move(it->second);
        agents.erase(it);
        if (child) {
          departed = child;
          return release_removed(shared, in_flight, child);
        }
      }
      return release_elsewhere<ReleaseOutcome>(shared, in_flight, agent_id);
    });
  });
  if (departed) remember_departed_child(shared, departed);
  return outcome;
}

}  // namespace server
