// The guard over a port slot newly reserved for a launch: the launch disarms
// it once it got through; dropping it while still armed gives the slot back
// (the agent's `portSlot`, and a "pending" preparation the reservation set,
// are cleared in the user's workspace and the in-flight claim is removed), and
// logs "gui.slot_released" with the outcome.
//
// One guard per reservation, owned by the launch that made it, never shared.
// Dropping an armed guard blocks its thread until the store has saved or
// refused: drop it on the launch's blocking worker, never on an io thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/app_state/slot_claims.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"

namespace gui {

// What a release did: true when it gave the slot back, false when it kept it
// (the agent is gone, holds another slot or is target-locked), or why it
// failed (the error's own message, without its causes).
using ReleaseOutcome = std::expected<bool, std::string>;

// Gives the slot back unless the agent has moved on: builds the store handle,
// clears the slot claim, takes the store for writing, and when the project
// and agent are there, the agent holds `slot` and is not target-locked,
// clears `portSlot` (and a "pending" preparation) and saves. A failed save
// leaves the in-memory workspace as it was. The claims mutex and the store's
// write lock are never held together.
ReleaseOutcome release_slot(const store::AppHandle& app, store::AppState& state, SlotClaims& claims,
                            std::string_view project_id, std::string_view agent_id, std::uint32_t slot);

class SlotRelease {
 public:
  using Action = std::function<ReleaseOutcome()>;

  // An armed guard whose release is `release_slot` with these values; the
  // guard and its action keep copies of the ids, and the action keeps
  // `owner` until it has run or been discarded. `app`, `state` and `claims`
  // live as long as `owner` does (the plug-in's state owns all three), so a
  // guard dropped after every other holder let go of the state still
  // releases into a live one.
  static SlotRelease make(std::shared_ptr<const void> owner, const store::AppHandle& app, store::AppState& state,
                          SlotClaims& claims, std::string_view project_id, std::string_view agent_id,
                          std::uint32_t slot);

  // An armed guard over any release action (run at most once, by the drop).
  SlotRelease(std::string agent_id, std::uint32_t slot, Action release);

  // The moved-from guard holds no action and does nothing when dropped.
  SlotRelease(SlotRelease&& other) noexcept;
  SlotRelease& operator=(SlotRelease&&) = delete;
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

  // Runs the action when still armed and logs its outcome.
  ~SlotRelease();

  // The launch got through: the action is discarded unrun, nothing is logged,
  // the slot stays with the agent.
  static void disarm(SlotRelease guard);

  bool armed() const { return release_.has_value(); }
  std::uint32_t slot() const { return slot_; }
  const std::string& agent_id() const { return agent_id_; }

 private:
  std::string agent_id_;                // for the log line
  std::optional<Action> release_;       // present while armed; taken out by disarm and by the drop
  std::uint32_t slot_ = 0;              // the reserved slot
};

}  // namespace gui
