#include "engine/server/requests/routing.hpp"

#include <fmt/format.h>

#include <utility>

#include "engine/child/queries.hpp"
#include "engine/server/lifecycle/spawn_claim.hpp"
#include "engine/server/requests/handlers.hpp"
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

// ---- Agent table upkeep ----------------------------------------------------------

ChildPtr live_child(Shared& shared, const std::string& agent_id) {
  ChildPtr child = lookup_agent(shared, agent_id);
  if (!child) return nullptr;
  if (child->alive->load()) return child;
  unregister_child(shared, child, false);
  return nullptr;
}

bool unregister_child(Shared& shared, const ChildPtr& child, bool unconfirmed) {
  enum class Found { absent, removed, replaced };
  ChildPtr table_ref;
  const Found found = shared.agents.with([&](auto& agents) {
    Found result = Found::absent;
    if (const auto it = agents.find(child->agent_id); it != agents.end()) {
      if (it->second == child) {
        table_ref = std::move(it->second);
        agents.erase(it);
        result = Found::removed;
      } else {
        result = Found::replaced;
      }
    }
    // Listed while agents is still held, so the child is never in neither place.
    if (unconfirmed) note_unconfirmed_release(shared, child);
    return result;
  });
  // The table's reference goes here, outside the lock.
  table_ref.reset();

  switch (found) {
    case Found::removed:
      remember_departed_child(shared, child);
      // The claim's lock file is given back off this thread: the caller may be
      // an io thread.
      start_owner_reconcile(shared, child->agent_id);
      return true;
    case Found::replaced:
      log_warn(shared, fmt::format("child_retire_skipped agent={} reason=replaced", log_value(child->agent_id)));
      return false;
    case Found::absent:
      break;
  }
  return false;
}

void remember_departed_child(Shared& shared, const ChildPtr& child) {
  if (!child) return;
  const std::optional<std::string_view> provider =
      std::holds_alternative<child::Muse>(child->driver)    ? std::optional<std::string_view>("muse")
      : std::holds_alternative<child::Codex>(child->driver) ? std::optional<std::string_view>("codex")
                                                            : std::nullopt;
  shared.last_driver.with([&](auto& last_driver) {
    if (provider) {
      last_driver.insert_or_assign(child->agent_id, std::string(*provider));
    } else {
      last_driver.erase(child->agent_id);
    }
  });

  if (std::optional<std::string> session = child::session_id(*child)) {
    shared.last_session.with(
        [&](auto& last_session) { last_session.insert_or_assign(child->agent_id, std::move(*session)); });
  }
}

ChildPtr take_unconfirmed(Shared& shared, std::string_view agent_id) {
  return shared.unconfirmed_releases.with([&](auto& list) -> ChildPtr {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it && (*it)->agent_id == agent_id) {
        ChildPtr child = std::move(*it);
        list.erase(it);
        return child;
      }
    }
    return nullptr;
  });
}

}  // namespace server
