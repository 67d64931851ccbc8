/*
 * Keeps at most one claim per agent, whatever the project: put and claim_lowest both overwrite the
 * agent's earlier claim, and clear removes one only on an exact match.
 */
#include "agents-plugin/agents/state/app_state/slot_claims.hpp"

#include <utility>
#include <vector>

#include "agents-plugin/clones/sides/clone_sides/sides.hpp"

namespace gui {

void SlotClaims::put(std::string_view agent_id, SlotClaim claim) {
  std::lock_guard lock(mutex_);
  claims_.insert_or_assign(std::string(agent_id), std::move(claim));
}

std::optional<SlotClaim> SlotClaims::get(std::string_view agent_id) const {
  std::lock_guard lock(mutex_);
  const auto it = claims_.find(agent_id);
  if (it == claims_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t SlotClaims::claim_lowest(std::string_view project_id, std::string_view agent_id,
                                       const std::set<std::uint32_t>& stored) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> taken(stored.begin(), stored.end());
  // The agent's own claim is left out, so claiming again can give it the same slot. With 0 and 1
  // stored and another agent of the project claiming 2, the result is 3.
  for (const auto& [agent, claim] : claims_)
    if (agent != agent_id && claim.project_id == project_id) taken.push_back(claim.slot);
  const std::uint32_t slot = agents::clone::first_free_index(taken);
  claims_.insert_or_assign(std::string(agent_id), SlotClaim{std::string(project_id), slot});
  return slot;
}

void SlotClaims::clear(std::string_view project_id, std::string_view agent_id, std::uint32_t slot) {
  std::lock_guard lock(mutex_);
  const auto it = claims_.find(agent_id);
  // Comparing the slot as well keeps a late clear for an old slot from dropping a newer claim.
  if (it != claims_.end() && it->second.project_id == project_id && it->second.slot == slot) claims_.erase(it);
}

}  // namespace gui
