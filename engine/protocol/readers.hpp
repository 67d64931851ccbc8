// The readers of the ClientMsg kinds that carry fields, and of their nested
// records. Each takes the body of one message as split off by json::split_tag:
// the message object (tag member included and ignored) or the array of the
// positional form's elements after the tag. Internal to the protocol library.
#pragma once

#include "engine/protocol/client_msg.hpp"
#include "json/buffered.hpp"
#include "json/failure.hpp"

namespace protocol::detail {

// Agent control messages.
json::Result<Hello> read_hello(const json::Buffered& body);
json::Result<UserMessage> read_user_message(const json::Buffered& body);
json::Result<Interrupt> read_interrupt(const json::Buffered& body);
json::Result<ControlResponse> read_control_response(const json::Buffered& body);
json::Result<Hydrate> read_hydrate(const json::Buffered& body);
json::Result<UploadBegin> read_upload_begin(const json::Buffered& body);
json::Result<SetPermissionMode> read_set_permission_mode(const json::Buffered& body);
json::Result<SetModel> read_set_model(const json::Buffered& body);
json::Result<SetEffort> read_set_effort(const json::Buffered& body);
json::Result<SetAutoResume> read_set_auto_resume(const json::Buffered& body);
json::Result<RenameSession> read_rename_session(const json::Buffered& body);
json::Result<WorkflowCancel> read_workflow_cancel(const json::Buffered& body);

// Spawn request.
json::Result<Spawn> read_spawn(const json::Buffered& body);
json::Result<WireSpawn> read_wire_spawn(const json::Buffered& value);

// Store, history, browser and configuration requests.
json::Result<Mcp> read_mcp(const json::Buffered& body);
json::Result<CodexConfig> read_codex_config(const json::Buffered& body);
json::Result<ChildrenByPath> read_children_by_path(const json::Buffered& body);
json::Result<HistoryQuery> read_history_query(const json::Buffered& body);
json::Result<HistoryRefresh> read_history_refresh(const json::Buffered& body);
json::Result<HistoryPrepareReopen> read_history_prepare_reopen(const json::Buffered& body);
json::Result<StoreSnapshot> read_store_snapshot(const json::Buffered& body);
json::Result<StoreApply> read_store_apply(const json::Buffered& body);
json::Result<BrowserResult> read_browser_result(const json::Buffered& body);
json::Result<StoreMigrate> read_store_migrate(const json::Buffered& body);
json::Result<GitIdentity> read_git_identity(const json::Buffered& value);

// MCP and Codex configuration operations (the value of "op").
json::Result<McpOp> read_mcp_op(const json::Buffered& value);
json::Result<CodexConfigOp> read_codex_config_op(const json::Buffered& value);

}  // namespace protocol::detail
