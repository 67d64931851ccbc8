// The send road: one user message from the web interface (or from the
// application itself) to one agent's engine.
//
// `gui_send_in` asks the thread host whether this computer refuses the agent,
// takes the agent's permission gate for the whole send, refuses while a
// permission change is pending, relaunches a Claude Code child started in a
// bypass posture the stored mode no longer allows, and on the agent's first
// message (a GUI agent whose target is not locked) takes the agent's
// lifecycle lock (shared) and spawn guard, claims the agent and locks its
// target. It then hands the message to the host, records its id in the
// sent-message ledger for a later refusal, and stamps `lastActiveAt` at most
// once an hour.
//
// Lock order: the permission gate -> the pending set (briefly) -> the
// workspace mutex (snapshots) -> on a first send the lifecycle lock (shared)
// -> the spawn guard -> the ownership registry -> the store's write guard ->
// the ledger's mutex (briefly). The activity stamp runs after all of them
// are released. Every call blocks; run it on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/session_services/json_arg.hpp"
#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/agents/state/thread_gate/thread_host.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"

namespace agents_plugin {
class AppState;
}

namespace store {
class Backend;
}

namespace gui {

// One agent's record of the sent-message ledger (`AppState::sends.pending`):
// the unsettled message ids in sending order, the status word before the
// first of them, whether any of them locked the agent's target.
using SentRecord = corrald_client::PendingSend;
// A record holds at most this many ids; one more drops the whole record.
inline constexpr std::size_t kMaxSentIds = 64;

namespace send_text {
inline constexpr std::string_view kPermissionChangePending = "permissionChangePending";
inline constexpr std::string_view kTargetBindFailed = "targetBindFailed";
inline constexpr std::string_view kAgentNotFound = "agent not found";
inline constexpr std::string_view kProjectNotFound = "project not found";
}  // namespace send_text

// The facts that decide whether a send locks the agent's target.
struct TargetBinding {
  std::string project_id;
  bool target_locked = false;
  bool terminal = false;  // uiMode terminal (gui and unknown: false)
  bool operator==(const TargetBinding&) const = default;
};

// The first agent with this id in the in-memory workspace (projects in
// order, agents in order); none when there is none.
std::optional<TargetBinding> target_binding_of(agents_plugin::AppState& state, std::string_view agent_id);

// Sets (bind) or clears (unbind) the agent's `targetLocked` through the
// store's write guard. Bind fails with "targetBindFailed" (logged
// gui.target_bound_failed); unbind only logs.
std::expected<void, std::string> bind_target(store::Backend& store, std::string_view project_id,
                                             std::string_view agent_id);
void unbind_target(store::Backend& store, std::string_view project_id, std::string_view agent_id,
                   std::string_view reason);

// Hands the message to the host, notes the sent turn and (with a message id)
// records it in the ledger.
Service<> send_and_record(thread_gate::ThreadHost& host, agents_plugin::AppState& state, std::string_view agent_id,
                          const JsonArg& content, const std::optional<std::string>& message_id, bool bound);

// Raises the agent's `lastActiveAt` to `now` (seconds since the epoch) when
// it is missing or at least 3600 s old; never lowers it. Failures are logged
// as gui.activity_stamp_failed only.
void stamp_activity(store::Backend& store, std::string_view agent_id, std::int64_t now);

// The body of `gui_send`. Errors are the texts the command returns.
Service<> gui_send_in(thread_gate::ThreadHost& host, agents_plugin::AppState& state, store::Backend& store,
                      std::string_view agent_id, JsonArg content, std::optional<std::string> message_id);

// The send road over the plug-in's own host (`thread_gate::AppThreadHost`): what the
// plug-in's `SessionServices::send_in` calls.
Service<> send_in_app(agents_plugin::AppState& state, store::Backend& store, std::string_view agent_id,
                      JsonArg content, std::optional<std::string> message_id);

// A send on behalf of the application (thread requests, continue after an
// engine update): opens the application's store, sends without a message id.
// (`AppState::send_from_request`, the engine client's hook, goes through the
// session services' `send_in`, which is `send_in_app` in the plug-in.)
Service<> send_from_request(agents_plugin::AppState& state, std::string_view agent_id, JsonArg content);

}  // namespace gui
