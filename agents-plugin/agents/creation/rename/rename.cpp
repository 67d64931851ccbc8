/*
 * Renames an agent in the stored workspace and, when asked to sync, carries the title to the
 * engine running it. The order matters: validate the label, take the spawn guard of a local agent,
 * obtain the data folder, then change, save and mark under the store's write lock. The engine is
 * told last, after that lock is gone. Failing to reach it does not undo or fail the rename.
 */
#include "agents-plugin/agents/creation/rename/rename.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/label_intent/marker.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/providers/harnesses/harness/matrix.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "kit/dirs.hpp"

namespace agent_rename {

namespace {

struct Found {
  bool local_agent = false;  // the project and the agent exist and the agent has no host
};

// Answers by value, so the workspace lock is released on return and is not held while the caller
// waits for the spawn guard. An unknown project or agent gives false.
Found rn_look_up(agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id) {
  auto ws = state.store().workspace.lock();
  const workspace::Project* project =
      workspace::find_project(std::span<const workspace::Project>(ws->projects), project_id);
  if (!project) return {};
  const auto at = workspace::agent_position(project->agents, agent_id);
  if (!at) return {};
  return Found{!project->agents[*at].host_id.has_value()};
}

// Tells the engine running the agent's child its new title; only logged.
void rn_sync_session(agents_plugin::AppState& state, const workspace::Agent& agent) {
  // Looks for a client that already exists; with none, or with no child of this agent, there is no
  // session to retitle.
  const auto client = gui::existing_corrald_for_agent(state, agent.id);
  const bool live = client && (client->child_live_here(agent.id) || client->legacy_holding_child(agent.id));
  if (!live) return;
  protocol::RenameSession msg;
  msg.title = agent.label;
  msg.remint = harness::matrix::is_supported(agent.kind, "remoteControl");
  const auto sent = corrald_client::send(client, agent.id, protocol::ClientMsg{std::move(msg)});
  if (!sent) applog::warn("gui.rename_session_failed", fmt::format("agent={} err={:?}", agent.id, sent.error()));
  // Written after a failed send too, with sent=false, so a failure leaves both a warning and this
  // line.
  applog::info("gui.rename_session",
               fmt::format("agent={} live=true sent={}", agent.id, sent.has_value() ? "true" : "false"));
}

}  // namespace

std::expected<workspace::Agent, std::string> agent_rename_blocking(agents_plugin::AppState& state,
                                                                   std::string_view project_id,
                                                                   std::string_view agent_id, std::string_view label,
                                                                   bool sync_session) {
  // Checked before any lock is taken; the validated value, not the raw argument, is what gets
  // stored.
  auto valid = agent_creation::validate_agent_label(label);
  if (!valid) return std::unexpected(valid.error());

  std::shared_ptr<thread_gate::Guard> spawn_guard;
  // Declared after the shared pointer, so it unlocks before the guard can be destroyed. It stays
  // held until the function returns, through the save and the message to the engine.
  std::unique_lock<thread_gate::Guard> spawn_hold;
  if (sync_session && rn_look_up(state, project_id, agent_id).local_agent) {
    spawn_guard = thread_gate::spawn_guard_for(state.gates, agent_id);
    spawn_hold = std::unique_lock(*spawn_guard);
  }

  std::optional<std::filesystem::path> data_dir;
  // Done ahead of the write lock, so a data folder that cannot be had ends the call with the label
  // unchanged.
  if (sync_session) {
    auto dir = kit::data_dir(state.dirs());
    if (!dir) {
      // A directory that cannot be made answers its step alone, like the marker's.
      if (dir.error().message == "create data dir") return std::unexpected(dir.error().message);
      return std::unexpected(dir.error().describe());
    }
    data_dir = std::move(*dir);
  }

  workspace::Agent renamed;
  {
    auto guard = store::lock_for_write(state.store(), state);
    if (!guard) return std::unexpected(guard.error().text());
    workspace::Project* project =
        workspace::find_project(std::span<workspace::Project>((*guard)->projects), project_id);
    if (!project) return std::unexpected(std::string("project not found"));
    // Looked up afresh under the write lock, since the agent may have gone after the earlier look.
    const auto at = workspace::agent_position(project->agents, agent_id);
    if (!at) return std::unexpected(std::string("agent not found"));
    workspace::Agent* agent = &project->agents[*at];
    // A refused save leaves the held record as the file has it.
    std::string before = std::exchange(agent->label, *valid);
    // Copied after the exchange, so it carries the new label: renaming "old" to "new" leaves "old"
    // in `before` and "new" in both records.
    renamed = *agent;
    auto saved = store::save(*guard);
    if (!saved) {
      agent->label = std::move(before);
      return std::unexpected(saved.error().text());
    }
    // Written under the write guard, so two renames leave their markers in
    // the order of their saves.
    if (sync_session) {
      auto marked = label_intent::mark(*data_dir, agent_id);
      if (!marked) return std::unexpected(marked.error());
    }
  }

  // Uses the copy, because the record itself may change once the write lock is released.
  if (sync_session) rn_sync_session(state, renamed);
  return renamed;
}

}  // namespace agent_rename
