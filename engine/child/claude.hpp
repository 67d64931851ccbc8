// Claude Code stream-json: the input lines and control requests the engine
// writes, the readers of the output records it interprets, and the handling of
// every record a child prints. The record handling runs on the child's stdout
// task, one record at a time in output order, and updates the child's shared
// slots; records the engine does not consume are forwarded unchanged.
//
// Lines are compact JSON with their members in a fixed order, returned without
// the line end (the stdin writer appends "\n"). Readers borrow their texts from
// the record; a record that is not an object matches no reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/child/auto_continue.hpp"
#include "engine/child/claude_bridge.hpp"
#include "engine/child/handle.hpp"
#include "engine/protocol/server_msg.hpp"
#include "json/value.hpp"

namespace boost::asio {
class io_context;
}

namespace child::relay {
class Store;
}

namespace wire::claude {

// ---- Input lines ----------------------------------------------------------

// {"type":"user","uuid":<uuid>,"message":{"role":"user","content":<content>}};
// the content is written exactly as the application sent it.
std::string user_line(const json::Value& content, std::string_view uuid);

// {"type":"control_request","request_id":<id>,"request":{"subtype":...,...}}:
std::string initialize_request(const std::string& request_id);
// "cancel_queued": true only when asked; absent otherwise, never false.
std::string interrupt_request(std::string_view request_id, bool cancel_queued);
std::string set_model_request(std::string_view request_id, std::string_view model);
// "settings": {"effortLevel": <level>}
std::string apply_flag_settings_request(std::string_view request_id, std::string_view level);
std::string set_permission_mode_request(std::string_view request_id, std::string_view mode);
std::string remote_control_request(std::string_view request_id, bool enabled);
std::string rename_session_request(std::string_view request_id, std::string_view title);

// ---- Record readers -------------------------------------------------------

// system/init.
bool is_system_init(const json::Value& record);
// The "uuid" string of a user record whose "isReplay" is the boolean true.
std::optional<std::string_view> replay_uuid(const json::Value& record);
// The "request_id" string of a control_request whose "request"."subtype" is "can_use_tool".
std::optional<std::string_view> sniff_pending_control_request_id(const json::Value& record);
// The "response"."request_id" string (whatever the record's "type").
std::optional<std::string_view> sniff_control_response_id(const json::Value& record);
// The "response"."error" string of a response whose "response"."subtype" is "error".
std::optional<std::string_view> control_error(const json::Value& record);
// True when "response"."subtype" is "error" (with or without an error text).
bool control_failed(const json::Value& record);
// The "response"."response"."bridge_session_id" string.
std::optional<std::string_view> bridge_session_id(const json::Value& record);
// The model families of an initialize response: (family, resolved model) pairs
// from "claude-<family>-..." ids whose family is a to z only; the first of each
// family wins.
std::vector<protocol::ModelChoice> initialize_models(const json::Value& record);

// ---- Permission prompts ---------------------------------------------------

// The "tool_use_id" strings of the tool_result blocks of a content array.
std::vector<std::string_view> tool_result_ids(const json::Array& content);
// Removes the prompts whose "request"."tool_use_id" is one of `tool_ids`;
// returns how many.
std::size_t drop_prompts_for_tools(std::vector<child::PendingRequest>& prompts,
                                   std::span<const std::string_view> tool_ids);
// Removes the prompts that `record` settles (a user record's tool results, a
// control_cancel_request's id); returns how many. Order is kept.
std::size_t settle_prompts(std::vector<child::PendingRequest>& prompts, const json::Value& record);

// ---- Tasks and workflows --------------------------------------------------

// "task_id" when the member is present (none unless a string), else "tool_use_id".
std::optional<std::string_view> task_or_tool_id(const json::Value& record);
// "ambient" is true, or "skip_transcript" is true.
bool is_hidden_task(const json::Value& record);
// system/task_started that is not hidden: task_or_tool_id.
std::optional<std::string_view> task_started_id(const json::Value& record);
// system/task_updated whose "patch"."status" is a string other than "queued",
// "running" and "pending": its "task_id" string.
std::optional<std::string_view> task_finished_id(const json::Value& record);
// The non-hidden "task_id" strings of a "tasks" array.
std::vector<std::string_view> listed_task_ids(const json::Array& tasks);
// "task_type" is "local_bash" and the task is not hidden.
bool is_background_shell(const json::Value& task);
// The "task_id" strings of the background shells of a "tasks" array.
std::vector<std::string> shell_task_ids(const json::Array& tasks);

struct ShellStarted {
  std::string id{};
  bool owned_by_subagent = false;
};
struct ShellNotification {
  std::string id{};
};
struct ShellList {
  std::vector<std::string> ids{};
};
using ShellEvent = std::variant<ShellStarted, ShellNotification, ShellList>;
std::optional<ShellEvent> shell_event(const json::Value& record);

// Updates the task records for one record (`now_ms`: wall clock).
void apply_task_record(child::TaskRecords& records, const child::RecordPtr& record, std::uint64_t now_ms);

// ---- Record handling ------------------------------------------------------

// What the stdout pump hands the record handling besides the record: copies of
// the child's shared slots and the fixed facts of the child.
struct RecordContext {
  child::ChildState state{};
  std::string agent_id{};
  std::uint32_t pid = 0;
  std::string init_request_id{};  // "vantory-init-<pid>"
  std::string rc_request_id{};    // "vantory-rc-<pid>"
  std::string cwd{};
  auto_continue::Ctx auto_continue_ctx{};
  boost::asio::io_context* io = nullptr;  // where tasks started by the record handling run (auto-continue)
  // Where the messages published for records take their memory from: the
  // stdout pump's pools, set by the pump for the calls it makes (on its own
  // task); null: plain allocations.
  child::relay::Store* pool = nullptr;
  // When the record was read (the wall clock in ms, stamped by the pump once
  // per read: the records of one read came at the same time); 0: the record
  // handling reads the clock itself.
  std::uint64_t read_ms = 0;
};

// Handles one parsed output record: updates the slots, answers what the engine
// answers itself, and publishes what the subscribers see (the record itself,
// shared, not copied). Called from the child's one stdout task, in order.
// `raw`, when given, is the record's own text: it is forwarded verbatim and
// `record` holds only what the handling reads of it.
void apply_record(const RecordContext& ctx, std::shared_ptr<const json::Value> record,
                  std::shared_ptr<const std::string> raw = nullptr);

// With the pump's pools (ctx.pool), the streaming deltas of consecutive
// records are published together, up to relay::kRunDeltas in one step: the
// record handling publishes them before anything else it publishes (a
// session, any other record), and the pump calls this before it publishes
// anything itself and before it waits for a read, so no delta waits for the
// child's next output. Publishes the deltas made so far; without pools there
// are none.
void publish_pending(const RecordContext& ctx);

}  // namespace wire::claude

namespace child {

// The provider's argument list with "--replay-user-messages" appended when it
// holds "--input-format" directly followed by "stream-json" and no
// "--replay-user-messages" yet; otherwise an unchanged copy.
std::vector<std::string> with_replay_user_messages(const std::vector<std::string>& argv);

// Opens the turn at `now_ms` unless one is open, and sets the turn-live flag;
// true when it opened one. Takes `stream_ctl`, then `turn` (only `turn` when
// a turn is open already).
bool mark_turn_started(const Slot<StreamCtl>& stream_ctl, const Slot<std::optional<std::uint64_t>>& turn,
                       std::uint64_t now_ms);

// Applies one background-shell event to the shell sets (caller holds their lock).
void apply_shell_event(TaskSets& sets, const wire::claude::ShellEvent& event);

}  // namespace child
