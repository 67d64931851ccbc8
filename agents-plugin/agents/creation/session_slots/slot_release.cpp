/*
 * Gives a reserved port slot back unless its guard is disarmed first. release_slot drops the
 * lease, then clears the stored slot if the agent's record still carries it, and saves.
 * SlotRelease holds that call as an action which its destructor runs at most once, logging the
 * slot as released, kept or failed.
 */
#include "agents-plugin/agents/creation/session_slots/slot_release.hpp"

#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"

namespace gui {
namespace {

constexpr std::string_view kPendingPreparation = "pending";

}  // namespace

ReleaseOutcome release_slot(const store::AppHandle& app, store::AppState& state, SlotClaims& claims,
                            std::string_view project_id, std::string_view agent_id, std::uint32_t slot) {
  auto handle = store::Store::for_app(app, state);
  if (!handle) return std::unexpected(handle.error().message);
  // Done before the write guard is requested, so the lease goes even when the lock, the lookup or
  // the save below fails.
  clear_slot_claim(claims, project_id, agent_id, slot);

  auto guard = handle->lock_for_write();
  if (!guard) return std::unexpected(guard.error().message);

  workspace::Workspace& ws = guard->workspace();
  workspace::Project* project = nullptr;
  for (workspace::Project& p : ws.projects) {
    if (p.id == project_id) {
      project = &p;
      break;
    }
  }
  if (project == nullptr) return false;
  std::size_t index = project->agents.size();
  for (std::size_t i = 0; i < project->agents.size(); ++i) {
    if (project->agents[i].id == agent_id) {
      index = i;
      break;
    }
  }
  if (index == project->agents.size()) return false;
  const workspace::Agent& agent = project->agents[index];
  // False means nothing was changed. Releasing slot 2 leaves an agent that now stores 3, or none,
  // as it is, and a locked target keeps even a matching slot.
  if (agent.port_slot != slot || agent.target_locked) return false;

  // The change is made on the guard's record and undone when the save fails,
  // so the in-memory workspace only ever holds what was saved.
  workspace::Agent before = agent;
  workspace::Agent& changed = project->agents[index];
  changed.port_slot.reset();
  // Only the pending marker is cleared; another preparation, such as "cloning", stays.
  if (changed.preparation == kPendingPreparation) changed.preparation.reset();
  if (auto saved = store::save(*guard); !saved) {
    changed = std::move(before);
    return std::unexpected(saved.error().message);
  }
  return true;
}

SlotRelease SlotRelease::make(std::shared_ptr<const void> owner, const store::AppHandle& app, store::AppState& state,
                              SlotClaims& claims, std::string_view project_id, std::string_view agent_id,
                              std::uint32_t slot) {
  // The ids are copied because the caller's views may be gone when the guard fires. The app, state
  // and claims are captured by reference, so `owner` has to keep them alive.
  Action action = [owner = std::move(owner), &app, &state, &claims, project = std::string(project_id),
                   agent = std::string(agent_id), slot] {
    return release_slot(app, state, claims, project, agent, slot);
  };
  return SlotRelease(std::string(agent_id), slot, std::move(action));
}

SlotRelease::SlotRelease(std::string agent_id, std::uint32_t slot, Action release)
    : agent_id_(std::move(agent_id)), release_(std::move(release)), slot_(slot) {}

// Moving from an optional leaves it engaged, so the source is emptied explicitly; only the new
// guard may release.
SlotRelease::SlotRelease(SlotRelease&& other) noexcept
    : agent_id_(std::move(other.agent_id_)), release_(std::exchange(other.release_, std::nullopt)), slot_(other.slot_) {}

SlotRelease::~SlotRelease() {
  std::optional<Action> action = std::exchange(release_, std::nullopt);
  if (!action || !*action) return;
  const ReleaseOutcome outcome = (*action)();
  // Lets go of the owner before logging; the lines below use only the outcome and the guard's own
  // members.
  action.reset();
  const std::string agent = enginelog::value(agent_id_);
  if (!outcome) {
    applog::warn("gui.slot_released", fmt::format("agent={} slot={} outcome=failed err={}", agent, slot_,
                                                  enginelog::value(outcome.error())));
  } else {
    applog::info("gui.slot_released",
                 fmt::format("agent={} slot={} outcome={}", agent, slot_, *outcome ? "released" : "kept"));
  }
}

// Takes the guard by value, so it must be moved in; it then dies here with no action, releasing
// and logging nothing.
void SlotRelease::disarm(SlotRelease guard) { guard.release_.reset(); }

}  // namespace gui
