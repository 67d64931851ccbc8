// The owner claims that follow a child's life: given back once nothing of the
// agent is left in the engine, from a short-lived thread after a spawn claim
// or a release ends, and from the reaper's sweep over every claim held.
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/server/lifecycle/spawn_claim.hpp"

namespace server {

namespace {

// The thread's name as the system keeps it: at most 15 bytes of
// "corrald-owner-reconcile".
constexpr const char* kReconcileThreadName = "corrald-owner-r";

// Whether anything of the agent is still in the engine: a child in the agent
// table, a spawn being prepared, a release in flight or an unconfirmed child.
// Each lock is taken alone, in the record's order.
bool agent_present(const Shared& shared, const std::string& agent_id) {
  if (shared.agents.with([&](const auto& agents) { return agents.contains(agent_id); })) return true;
  if (shared.pending.with([&](const auto& pending) { return pending.contains(agent_id); })) return true;
  const auto is_agent = [&](const ChildPtr& child) { return child && child->agent_id == agent_id; };
  if (shared.releases_in_flight.with([&](const auto& releases) {
        return std::any_of(releases.begin(), releases.end(),
                           [&](const ReleaseInFlight& release) { return is_agent(release.child); });
      })) {
    return true;
  }
  return shared.unconfirmed_releases.with(
      [&](const auto& children) { return std::any_of(children.begin(), children.end(), is_agent); });
}

}  // namespace

void owner_release(Shared& shared, const std::string& agent_id) {
  owners::Claims* claims = shared.owner_claims.get();
  if (claims == nullptr) return;
  // The presence checks run under the registry's mutex, so a spawn cannot
  // claim the agent again between the check and the removal.
  const owners::Release outcome =
      claims->release_unless(agent_id, [&] { return agent_present(shared, agent_id); });
  if (outcome == owners::Release::released) {
    enginelog::info("owner_release", "agent=" + enginelog::value(agent_id));
  }
}

void release_idle_owner_claims(Shared& shared) {
  owners::Claims* claims = shared.owner_claims.get();
  if (claims == nullptr) return;
  for (const std::string& agent_id : claims->held()) owner_release(shared, agent_id);
}

void start_owner_reconcile(Shared& shared, std::string agent_id) {
  if (!shared.owner_claims.filled()) return;
  std::shared_ptr<Shared> keep = shared.weak_from_this().lock();
  if (!keep) return;  // not held by a shared pointer (or being destroyed): nothing to keep alive
  try {
    std::thread([keep = std::move(keep), agent_id = std::move(agent_id)] {
      (void)::pthread_setname_np(::pthread_self(), kReconcileThreadName);
      owner_release(*keep, agent_id);
    }).detach();
  } catch (const std::exception&) {
    enginelog::warn("owner_reconcile_deferred", "reason=threadSpawn");
  }
}

}  // namespace server
