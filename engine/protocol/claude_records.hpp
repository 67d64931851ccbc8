// Probes over Claude Code stream-json records (background tasks and local
// workflows), the control request line that carries an MCP operation, and the
// summary that replaces Claude Code's answer to an MCP request.
//
// A probe looks only at members of the record's top-level object (and the
// objects named); a record that is not an object matches none. Texts are
// borrowed from the record and valid while it lives. All functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/client_msg.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace protocol {

// system/task_notification: its "task_id" when that member is present (none
// unless it is a string, with no fall-back), else its "tool_use_id" string.
std::optional<std::string_view> task_notification_id(const json::Value& record);

// system/task_started with "task_type" "local_workflow": its "task_id" string.
std::optional<std::string_view> workflow_task_started_id(const json::Value& record);

// system/task_progress with a non-empty "workflow_progress" array: its "task_id" string.
std::optional<std::string_view> workflow_progress_id(const json::Value& record);
inline std::optional<std::string_view> workflow_progress_task_id(const json::Value& record) {
  return workflow_progress_id(record);
}

// The "task_id" strings, in order, of the elements of a "tasks" array that are
// objects and whose "ambient" and "skip_transcript" are not the boolean true.
// Duplicates are kept.
std::vector<std::string_view> listed_task_ids(const json::Array& tasks);

// system/background_tasks_changed with a "tasks" array: listed_task_ids of it
// (possibly empty); none for other records or when "tasks" is not an array.
std::optional<std::vector<std::string_view>> background_tasks(const json::Value& record);

// The control request line (no line end) for an MCP operation, under the
// application's request id.
std::string mcp_control_request(std::string_view request_id, const McpOp& op);

// A record with "type" "system" and this "subtype".
bool is_system_record(const json::Value& record, std::string_view subtype);

// One Claude Code control request line, compact:
// {"type":"control_request","request_id":<id>,"request":{"subtype":<subtype>, then
// what `members(writer)` writes}}.
template <class Members>
std::string control_request_line(std::string_view request_id, std::string_view subtype, Members members) {
  std::string out;
  json::StringSink sink(out);
  json::Writer<json::StringSink> w(sink);
  w.begin_object();
  w.key("type");
  w.string("control_request");
  w.key("request_id");
  w.string(request_id);
  w.key("request");
  w.begin_object();
  w.key("subtype");
  w.string(subtype);
  members(w);
  w.end_object();
  w.end_object();
  return out;
}

// Claude Code's control_response to an MCP request reduced to what the
// application shows: subtype, request id and, per server, name, status, scope,
// error, transport, origin and tool count (or the error). Shares nothing with
// its input.
json::Value mcp_status_record(const json::Value& response);
inline json::Value summarize_mcp_status(const json::Value& response) { return mcp_status_record(response); }

}  // namespace protocol
