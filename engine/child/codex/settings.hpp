// The application's own requests to a Codex child (its settings dialog and MCP
// status) and the thread-start deadline.
#pragma once

#include <chrono>
#include <string>

#include "engine/child/codex/thread.hpp"
#include "engine/child/commands.hpp"
#include "engine/protocol/client_msg.hpp"

namespace boost::asio {
class io_context;
}

namespace child {

// codexConfig on a Codex child: experimentalFeature/list or config/value/write
// under the application's request id.
CommandResult<void> codex_config_request(const ChildHandle& child, CodexThread& thread,
                                         const std::string& request_id, const protocol::CodexConfigOp& op);
// mcp on a Codex child: status becomes mcpServerStatus/list; any other
// operation is answered with a failure event.
CommandResult<void> codex_mcp_request(const ChildHandle& child, CodexThread& thread, const std::string& request_id,
                                      const protocol::McpOp& op);

// Starts the task that fails the hand-shake with "codexHandshakeFailed"
// "codex app-server did not start a thread within <s> s" when the phase is
// still Starting `deadline` after the spawn.
void codex_start_deadline(boost::asio::io_context& io, CodexThreadPtr thread, std::chrono::milliseconds deadline);

}  // namespace child
