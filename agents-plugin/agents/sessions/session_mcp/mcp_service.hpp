// The agents' MCP servers (`gui_mcp`): an operation on the MCP servers of an
// agent's provider program, handed to the engine of the agent's host as the
// message `mcp`. The engine answers later on its own; nothing here waits.
#pragma once

#include <string>
#include <string_view>

#include "agents-plugin/agents/state/session_services/services.hpp"

namespace gui {

class EngineMcp final : public McpServices {
 public:
  // Looks up the engine client of the agent's host (never making one; none:
  // "corrald not connected", nothing logged), refuses with "mcpUnsupported"
  // when its engine did not announce the feature "mcp" (logged with
  // outcome=unsupported, nothing sent), else logs "gui.mcp agent=.. op=.."
  // and sends {requestId, op} for the agent. A failed send answers the send's
  // error text. `op` is the McpOp's JSON text as the command layer read it.
  Service<> gui_mcp(agents_plugin::AppState& state, std::string_view agent_id, std::string_view request_id,
                    std::string op) override;
};

}  // namespace gui
