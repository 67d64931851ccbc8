// Starting one agent's GUI session through the engine of the agent's
// machine: the core of every GUI spawn. The guarded spawn calls it on the
// spawn command's blocking thread holding the agent's lifecycle lock
// (shared), the launch-in-flight mark and the spawn guard, with the agent's
// snapshot taken. Blocks for the store, the clone guard, the engine's
// readiness (at most the launch's 30 s budget) and the hand-off.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/agents/launch/launch_summary/launch_summary.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "app/api/app.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// What a successful launch answers the page.
using SpawnReply = LaunchSummary;

// The launch; every failure is one error text (a camelCase code, a code, a
// colon and details, or an error's display text).
std::expected<SpawnReply, std::string> launch_session_blocking(api::App& app, agents_plugin::AppState& state,
                                                               std::string_view project_id, std::string_view agent_id,
                                                               AgentSnapshot snapshot);

}  // namespace gui
