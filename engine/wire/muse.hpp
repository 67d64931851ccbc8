// `muse serve`: the lines the engine writes to a Muse child, the forms a user
// message takes for it, and the readers with which the Muse driver recognises
// and picks apart what the child writes back.
//
// The dialect is JSON-RPC 2.0: every line carries "jsonrpc":"2.0", one message
// per line. Builders return the compact text of one object without its line
// end (the stdin writer appends "\n"), members in the order listed at each
// builder; every text is written as a JSON string, also when empty. They cannot
// fail. Readers take one received message, never fail, and yield none, false,
// an empty list, "-" or Idle::unknown for a message of another shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/history/muse_journal.hpp"
#include "json/value.hpp"

namespace wire::muse {

// The version the engine names in its clientInfo.
inline constexpr std::string_view kClientVersion = "0.1.0";

// ---- Requests and notifications the engine writes -------------------------
// Each request is {"jsonrpc":"2.0","id":<id>,"method":<method>,"params":{…}},
// the bytes wire::jsonrpc::request writes; the params members follow.

// "initialize": "clientInfo": {"name":"corrald","version":<version>,"title":"Vantory"},
// "capabilities": {"userInputDialogs":true}.
std::string initialize(std::string_view id, std::string_view version);

// {"jsonrpc":"2.0","method":"initialized"}: no id, no params.
std::string initialized();

// "model/list": "sessionId".
std::string model_list(std::string_view id, std::string_view session_id);

// "session/start": "sessionId", "commandId", "workspaceRoot", "modelId",
// "approvalMode", then "permissionProfile" only when one is given.
std::string session_start(std::string_view id, std::string_view session_id, std::string_view command_id,
                          std::string_view workspace_root, std::string_view model_id,
                          std::string_view approval_mode, std::optional<std::string_view> permission_profile);

// "session/resume": "sessionId", "commandId", "excludeItems": true.
std::string session_resume(std::string_view id, std::string_view session_id, std::string_view command_id);

// "session/read": "sessionId", "excludeItems": false (the items, for history).
std::string session_read_full(std::string_view id, std::string_view session_id);

// "session/read": "sessionId", "excludeItems": true (the turn probe).
std::string session_read_brief(std::string_view id, std::string_view session_id);

// "session/setModel": "sessionId", "commandId", "model": {"modelId":<model id>}.
std::string set_model(std::string_view id, std::string_view session_id, std::string_view command_id,
                      std::string_view model_id);

// "session/setReasoningEffort": "sessionId", "commandId", "reasoningEffort".
std::string set_reasoning_effort(std::string_view id, std::string_view session_id, std::string_view command_id,
                                 std::string_view effort);

// "session/setApprovalMode": "sessionId", "commandId", "mode".
std::string set_approval_mode(std::string_view id, std::string_view session_id, std::string_view command_id,
                              std::string_view mode);

// "session/rename": "sessionId", "commandId", "name".
std::string rename(std::string_view id, std::string_view session_id, std::string_view command_id,
                   std::string_view name);

// "turn/start": "sessionId", "commandId", "ifBusy": "steer", "reasoningEffort"
// (written even when empty), "displayText", "input" (the parts unchanged).
std::string turn_start(std::string_view id, std::string_view session_id, std::string_view command_id,
                       const json::Array& parts, std::string_view display_text, std::string_view effort);

// "turn/interrupt": "sessionId", "commandId".
std::string turn_interrupt(std::string_view id, std::string_view session_id, std::string_view command_id);

// "workflow/cancel": "sessionId", "commandId", "workflowRunId".
std::string workflow_cancel(std::string_view id, std::string_view session_id, std::string_view command_id,
                            std::string_view workflow_run_id);

// {"jsonrpc":"2.0","id":<id>,"result":{}}: the receipt of a server request; the
// id is copied as the JSON value it was (a string stays a string).
std::string receipt(const json::Value& id);

// ---- User message content ---------------------------------------------------

// The turn's parts and display text of a user message's content: a string S is
// one text part and S; an array is copied whole, its elements' string "text"
// members joined with "\n"; an object needs an array "parts" and takes a string
// "displayText" (else ""). None for any other content.
std::optional<std::pair<json::Array, std::string>> user_content(const json::Value& content);

// Puts `text`, a blank line, then the old text into the first part that is an
// object with "type":"text" and a string "text"; without one, a text part of
// `text` goes first. Nothing else moves.
json::Array prepend_text(json::Array parts, std::string_view text);

// ---- Readers ------------------------------------------------------------------

// "approval/request" or "userInput/request" with an "id" that is present and not null.
bool is_server_request(const json::Value& message);

// "approval/<params.approvalId>" or "userInput/<params.userInputId>" of a server
// request; none when the id member is missing or not a string.
std::optional<std::string> server_request_key(const json::Value& message);

// The same keys of an "approval/resolved" or "userInput/settled" notification
// (no id, or a null one).
std::optional<std::string> resolved_request_key(const json::Value& message);

// (model id, label) of every result.models element with a string "modelId", in
// order; the label is a non-empty string "displayLabel", else the model id.
std::vector<std::pair<std::string, std::string>> model_choices(const json::Value& reply);

// A copy of result.history.items; empty unless that is an array.
json::Array history_items(const json::Value& reply);

// result.history.mode and result.history.noneReason as log words: a non-empty
// text of ASCII letters, else "-".
std::pair<std::string, std::string> history_mode(const json::Value& reply);

// result.viewCursor is the empty text, or result.history.noneReason is
// "projectionUnavailable".
bool view_unavailable(const json::Value& reply);

enum class Idle { idle, busy, unknown };

// From result.session: unknown without an object session and a string status;
// idle for status "idle" with a missing or null activeTurnId; busy otherwise.
Idle session_idle(const json::Value& reply);

// "unsafeMode" when error.message contains "UnsafeMode"; else a non-empty
// error.data.kind of ASCII letters; else "-".
std::string error_code(const json::Value& reply);

// (sequence, call id) of the journal entry Muse names when a session load fails
// on a tool-result clear entry that matched no single source result.
std::optional<std::pair<std::uint64_t, std::string>> clear_entry_mismatch(const json::Value& reply);

// A workflow item of an "item/started", "item/updated" or "item/completed" notification.
struct WorkflowItem {
  std::string run_id{};
  std::string status{};    // "" when not a string
  bool completed = false;  // the method is "item/completed"
  bool operator==(const WorkflowItem&) const = default;
};
std::optional<WorkflowItem> workflow_item(const json::Value& message);

// An "item/completed" notification whose params.item.kind is "compaction".
bool is_compaction_item(const json::Value& message);

// The message's "children": (child id, attempt) -> (label, phase) of each
// object element with a string "childId" and a string label or phase (attempt:
// a non-negative integer "attempt", else 1); a later element replaces an
// earlier one of the same key.
muse_journal::ChildTable workflow_children(const json::Value& message);

}  // namespace wire::muse
