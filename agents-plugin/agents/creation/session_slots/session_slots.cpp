/*
 * Gives an agent a port slot that stays with it: a stored one is returned as it is, otherwise a
 * free one is leased, written to the agent's record and saved, all under the store's write guard.
 * The lease covers the gap between picking the number and settling the save. AppSlotReserver
 * offers the same reservation through the launch interface, passing on only the slot and whether
 * it is new.
 */
#include "agents-plugin/agents/creation/session_slots/session_slots.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/enginelog/escape.hpp"

namespace gui {
namespace {

constexpr std::string_view kSlotsPending = "pending";

}  // namespace

std::uint32_t lease_port_slot(agents_plugin::AppState& state, const workspace::Project& project,
                              std::string_view agent_id) {
  std::set<std::uint32_t> stored;
  // The agent's own slot does not block it. If others store 0, 1 and 3 and nothing is leased, the
  // claim returns 2.
  for (const workspace::Agent& a : project.agents)
    if (a.id != agent_id && a.port_slot) stored.insert(*a.port_slot);
  return state.slot_claims.claim_lowest(project.id, agent_id, stored);
}

void clear_pending_slot(agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id,
                        std::uint32_t slot) {
  clear_slot_claim(state.slot_claims, project_id, agent_id, slot);
}

std::expected<SlotReservation, std::string> reserve_session_slot(store::Backend& store,
                                                                 agents_plugin::AppState& state,
                                                                 std::string_view project_id,
                                                                 std::string_view agent_id, bool prepare) {
  // Held until the function returns, so the project and agent pointers below stay good through the
  // save and the undo.
  auto guard = store.lock_for_write();
  if (!guard) return std::unexpected(guard.error().text());
  workspace::Workspace& ws = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span(ws.projects), project_id);
  if (project == nullptr) return std::unexpected(std::string("project not found"));
  const auto position = workspace::agent_position(project->agents, agent_id);
  if (!position) return std::unexpected(std::string("agent not found"));
  workspace::Agent* agent = &project->agents[*position];
  // Leaves before anything is leased, changed, saved or logged, even with `prepare` set.
  if (agent->port_slot) return SlotReservation{agent->preparation, *agent->port_slot, false};

  const std::uint32_t slot = lease_port_slot(state, *project, agent_id);
  // Undone when the save fails, so the in-memory workspace only holds what
  // was saved and a later reservation does not see a slot nobody stored.
  workspace::Agent before = *agent;
  agent->port_slot = slot;
  if (prepare) agent->preparation = std::string(kSlotsPending);
  auto saved = store::save(*guard);
  if (!saved) *agent = std::move(before);
  // Runs for both results: after a good save the stored slot itself keeps others off the number,
  // and after a failed one the number is free again.
  clear_pending_slot(state, project_id, agent_id, slot);
  if (!saved) return std::unexpected(saved.error().text());

  applog::info("gui.slot_reserved",
               fmt::format("agent={} slot={} prepare={}", enginelog::value(agent_id), slot, prepare));
  return SlotReservation{prepare ? std::optional<std::string>(std::string(kSlotsPending)) : std::nullopt, slot, true};
}

std::expected<launch_prep::Reservation, std::string> AppSlotReserver::reserve_session_slot(
    agents_plugin::AppState& state, store::Store& store, std::string_view project_id, std::string_view agent_id,
    bool mark_pending) {
  // The qualifier is needed: inside this method the bare name finds the member, which hides the
  // free function.
  auto reserved = gui::reserve_session_slot(store, state, project_id, agent_id, mark_pending);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  return launch_prep::Reservation{reserved->slot, reserved->fresh};
}

}  // namespace gui
