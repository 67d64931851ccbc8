// The in-flight claims on agents' port slots: a slot is claimed for an agent
// from the moment a reservation picks it until it is saved in the user's
// workspace or given back, so that two reservations never pick the same one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace gui {

struct SlotClaim {
  std::string project_id;
  std::uint32_t slot = 0;
  friend bool operator==(const SlotClaim&, const SlotClaim&) = default;
};

// Agent id to claim, under one mutex. The mutex is a leaf: it is taken only
// for a lookup or a change, never while the store's write lock is awaited.
class SlotClaims {
 public:
  SlotClaims() = default;
  SlotClaims(const SlotClaims&) = delete;
  SlotClaims& operator=(const SlotClaims&) = delete;

  // Records (or replaces) the agent's claim.
  void put(std::string_view agent_id, SlotClaim claim);
  std::optional<SlotClaim> get(std::string_view agent_id) const;

  // Claims for `agent_id` the lowest slot of `project_id` from 0 up that is
  // not in `stored` and that no other agent claims in that project, and
  // gives it; one step under the mutex, so two callers never get one slot.
  std::uint32_t claim_lowest(std::string_view project_id, std::string_view agent_id,
                             const std::set<std::uint32_t>& stored);

  // Removes the agent's claim when it names `project_id` and `slot`; any other
  // claim stays.
  void clear(std::string_view project_id, std::string_view agent_id, std::uint32_t slot);

 private:
  mutable std::mutex mutex_;                           // guards claims_
  std::map<std::string, SlotClaim, std::less<>> claims_;
};

// The agent's claim removed when it names that project and slot.
inline void clear_slot_claim(SlotClaims& claims, std::string_view project_id, std::string_view agent_id,
                             std::uint32_t slot) {
  claims.clear(project_id, agent_id, slot);
}

}  // namespace gui
