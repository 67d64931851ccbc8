// An agent's port slot, reserved for a shell or a launch: the agent's own
// stored `portSlot`, else the lowest slot of its project that no other agent
// stores or has leased, saved in the user's workspace (with a "pending"
// preparation when asked). While a reservation runs, the slot it picked is
// leased in `AppState::slot_claims`, so two reservations never pick the same
// one; the lease goes once the slot is saved or the save failed.
//
// Lock order: the store's write guard for the whole reservation, the claims'
// mutex nested inside it for the lease and its removal.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/launch_services/services.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

struct SlotReservation {
  std::optional<std::string> preparation;  // the agent's preparation as it now stands
  std::uint32_t slot = 0;
  bool fresh = false;  // this reservation stored the slot
};

// The lowest slot from 0 up that no other agent of `project` stores and no
// other agent has leased in that project, recorded as `agent_id`'s lease.
std::uint32_t lease_port_slot(agents_plugin::AppState& state, const workspace::Project& project,
                              std::string_view agent_id);

// Removes the agent's lease when it names `project_id` and `slot`.
void clear_pending_slot(agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id,
                        std::uint32_t slot);

// The agent's slot, stored now when it had none ("project not found",
// "agent not found", the store's error text). Logs "gui.slot_reserved" for a
// new slot.
std::expected<SlotReservation, std::string> reserve_session_slot(store::Backend& store,
                                                                 agents_plugin::AppState& state,
                                                                 std::string_view project_id,
                                                                 std::string_view agent_id, bool prepare);

// The plug-in's slot reserver for agent creation and launch preparation.
class AppSlotReserver final : public launch_prep::SlotReserver {
 public:
  std::expected<launch_prep::Reservation, std::string> reserve_session_slot(agents_plugin::AppState& state,
                                                                            store::Store& store,
                                                                            std::string_view project_id,
                                                                            std::string_view agent_id,
                                                                            bool mark_pending) override;
};

}  // namespace gui
