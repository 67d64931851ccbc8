// The commands the session server calls on a live child: user messages,
// interrupt, model, effort and permission-mode changes, rename, workflow
// cancel, MCP and Codex settings requests. They run on the task of the
// connection that sent the message, concurrently with the child's own tasks;
// they only touch the child's guarded slots, one lock at a time, and never
// wait for the provider.
//
// The Claude Code (stream-json) paths write to the child here; a Codex child's
// commands go through the Codex command routing, a Muse child's through the
// Muse command routing.
#pragma once

#include <optional>
#include <string>

#include "engine/child/commands.hpp"
#include "engine/child/handle.hpp"
#include "engine/protocol/client_msg.hpp"
#include "json/value.hpp"

namespace child {

// The user message of the connection labelled `sender`, and where it went.
// While an auto-continue is armed the message is deferred (up to 50) and sent
// when it fires.
CommandResult<SendRoute> user_message(const ChildHandle& child, const json::Value& content, const std::string& sender,
                                      const std::optional<std::string>& message_id);
// The request id of the control request written.
CommandResult<std::string> interrupt(const ChildHandle& child, bool cancel_queued);
CommandResult<std::string> set_model(const ChildHandle& child, const std::string& model);
CommandResult<std::string> set_effort(const ChildHandle& child, const std::string& level);
CommandResult<std::string> set_permission_mode(const ChildHandle& child, const std::string& mode);
CommandResult<void> rename_session(const ChildHandle& child, const std::string& title, bool remint);
CommandResult<std::string> workflow_cancel(const ChildHandle& child, const std::string& run_id);
// The application's MCP request; its id is kept in `mcp_requests` for a status
// request until Claude Code answers.
CommandResult<void> mcp(const ChildHandle& child, const std::string& request_id, const protocol::McpOp& op);
// Codex settings; a Claude Code child is answered with a failure event.
CommandResult<void> codex_config(const ChildHandle& child, const std::string& request_id,
                                 const protocol::CodexConfigOp& op);

}  // namespace child
