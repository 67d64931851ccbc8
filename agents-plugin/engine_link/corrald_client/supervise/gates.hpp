// Requests whose answers come back as frames: Codex configuration, workflow
// cancel, children by path, and the history refresh. Each registers its gate
// in the client's map under the answer's key, sends, and waits with a
// deadline; the frame handler fills the gate (request_gates.hpp). Callers
// route to the engine holding the agent's child before calling.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "engine/protocol/client_msg.hpp"

namespace corrald_client {

namespace gate_text {
inline constexpr std::string_view kCodexConfigTimeout = "codexConfigTimeout";
inline constexpr std::string_view kWorkflowCancelTimeout = "workflowCancelTimeout";
inline constexpr std::string_view kUnreachable = "unreachable";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kTimeout = "timeout";
}  // namespace gate_text

inline constexpr std::chrono::milliseconds kCodexConfigWait{15000};
inline constexpr std::chrono::milliseconds kWorkflowCancelWait{10000};

// "codex-cfg-<n>", n counting from 0 per client. The answer's JSON value or
// an error text (the send's, the engine's, or "codexConfigTimeout").
std::expected<json::Value, std::string> codex_config_request(CorraldClient& client, std::string_view agent,
                                                             const protocol::CodexConfigOp& op);
std::expected<json::Value, std::string> codex_config_request(CorraldClient& client, std::string_view agent,
                                                             const protocol::CodexConfigOp& op,
                                                             std::chrono::milliseconds wait);

// Success, the failure code the engine gave, the send's error text, or
// "workflowCancelTimeout". Concurrent cancels of one agent share one gate.
std::expected<void, std::string> cancel_workflow(CorraldClient& client, std::string_view agent,
                                                 std::string_view run_id);
std::expected<void, std::string> cancel_workflow(CorraldClient& client, std::string_view agent, std::string_view run_id,
                                                 std::chrono::milliseconds wait);

// The number of the engine's children working inside `path`, or
// "unreachable" (no link before the deadline, or the send failed),
// "unsupported" (no feature "childrenByPath"), "timeout".
std::expected<std::uint64_t, std::string_view> children_in_path(CorraldClient& client, std::string_view path,
                                                                Instant deadline);

// Sends historyRefresh {"history-<pid>-<n>"} when connected to an engine with
// feature "history"; true when sent.
bool request_history_refresh(CorraldClient& client);

}  // namespace corrald_client
