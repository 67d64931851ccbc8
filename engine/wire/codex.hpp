// `codex app-server`: the lines the engine writes to a Codex child, the readers
// with which the Codex driver recognises what the child writes back, and the
// objects the engine builds out of Codex replies for the application.
//
// The dialect is JSON-RPC without a "jsonrpc" member, one message per line.
// Builders return the compact text of one object without its line end (the
// stdin writer appends "\n"), members in the order listed at each builder; they
// cannot fail. Readers take one received message, never fail, and yield none,
// false or an empty list for a message of another shape; texts they return are
// borrowed from the message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/client_msg.hpp"
#include "engine/wire/jsonrpc.hpp"  // wire::codex::request
#include "json/value.hpp"

namespace wire::codex {

// The version the engine names in its clientInfo.
inline constexpr std::string_view kClientVersion = "0.1.0";

// ---- Requests and notifications the engine writes -------------------------

// "initialize": {"clientInfo":{"name":"vantory","title":"Vantory","version":<version>}}.
std::string initialize(std::string_view id, std::string_view version);

// {"method":"initialized"}: no id, no params.
std::string initialized();

// The settings a thread is started or resumed with.
struct ThreadSettings {
  std::string_view cwd;
  std::string_view approval_policy;
  std::string_view sandbox;
  std::string_view developer_instructions;  // left out when empty
  const json::Value* config = nullptr;      // left out unless an object with members
  // Left out when absent or empty: the app-server refuses an empty model name
  // ("No models are available…") instead of taking its default.
  std::optional<std::string_view> model;
};

// The settings of a spawn request, borrowed from it; developerInstructions
// come from its house rules.
ThreadSettings thread_settings(const protocol::CodexWireSpawn& spawn);

// "thread/start": "cwd", "approvalPolicy", "sandbox", then "developerInstructions",
// "config" and "model" when they are given (see ThreadSettings).
std::string thread_start(std::string_view id, const ThreadSettings& settings);

// "thread/resume": "threadId", then exactly the "thread/start" params of the same settings.
std::string thread_resume(std::string_view id, std::string_view thread_id, const ThreadSettings& settings);

// "thread/read": "threadId", "includeTurns": true.
std::string thread_read(std::string_view id, std::string_view thread_id);

// "thread/name/set": "threadId", "name".
std::string thread_name_set(std::string_view id, std::string_view thread_id, std::string_view name);

// The overrides a turn carries; each is written only when set.
struct TurnSettings {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<json::Value> approval_policy;
  std::optional<json::Value> sandbox_policy;
  std::optional<json::Value> approvals_reviewer;
};

// "turn/start": "threadId", "input", then "model", "effort", "approvalPolicy",
// "sandboxPolicy", "approvalsReviewer" as set (JSON values unchanged).
std::string turn_start(std::string_view id, std::string_view thread_id, const json::Value& input,
                       const TurnSettings& settings);

// "turn/steer": "threadId", "expectedTurnId", "input".
std::string turn_steer(std::string_view id, std::string_view thread_id, std::string_view expected_turn_id,
                       const json::Value& input);

// "turn/interrupt": "threadId", "turnId".
std::string turn_interrupt(std::string_view id, std::string_view thread_id, std::string_view turn_id);

// "config/value/write": "keyPath", "value", "mergeStrategy": "replace".
std::string config_value_write(std::string_view id, std::string_view key_path, bool value);

// "experimentalFeature/list": {"threadId":<id>} when a (non-empty) thread id is given, else {}.
std::string experimental_feature_list(std::string_view id, std::optional<std::string_view> thread_id);

// {"id":<id>,"error":{"code":-32601,"message":"not supported by Vantory"}}: the
// refusal of a server request the engine does not forward; the id is copied as
// the JSON value it was.
std::string unsupported_reply(const json::Value& id);

// ---- Objects built for the application ------------------------------------

// The answer to a request made on the application's behalf. Success:
// {"type":"control_response","response":{"subtype":<subtype>,"request_id":<id>,"response":<value>}};
// failure (the error holds its message): subtype "error" and "error":<message>
// in place of "response".
json::Value control_response(std::string_view request_id, std::string_view subtype,
                             const std::expected<json::Value, std::string>& outcome);

// {"method":"account/rateLimits/updated","params":{"rateLimits":<copy>}} when
// `result` is an object with a "rateLimits" member.
std::optional<json::Value> rate_limits_notification(const json::Value& result);

// {"mcpServers":[{"name","status"[,"toolCount"][,"error"]},…]} out of the result
// of "mcpServerStatus/list"; status is "connected", "pending", "disabled",
// "failed" or "needs-auth".
json::Value mcp_status_result(const json::Value& result);

// ---- Readers --------------------------------------------------------------

// A server request the application answers: one of the five forwarded
// methods, with an "id" that is present and not null.
bool is_forwarded_request(const json::Value& message);

// "request/<id text>" of a forwarded server request whose id is a string or a number.
std::optional<std::string> server_request_key(const json::Value& message);

// "request/<params.requestId text>" of a "serverRequest/resolved" notification
// (no id, or a null one).
std::optional<std::string> resolved_request_key(const json::Value& message);

// A copy of result.thread.turns; empty unless that is an array.
json::Array thread_turns(const json::Value& message);

// error.code -32600 and error.message beginning with "no rollout found for thread id".
bool is_no_rollout(const json::Value& message);
// error.code -32601 and error.message mentioning "list_turns".
bool is_list_turns_unsupported(const json::Value& message);
// error.message contains "no active turn" in any letter case; the code is not looked at.
bool is_no_active_turn(const json::Value& message);
// An "error" notification of a retry that only waits for the network to come
// back (params.willRetry true, params.error.message saying "waiting for
// network" in any letter case): Codex has spent its counted retries and
// never ends such a turn by itself. Its words: params.error.additionalDetails,
// else the message.
std::optional<std::string_view> network_wait_words(const json::Value& notification);

// The string "error"."message" of a reply: a refusal. An error without one is
// not a refusal.
std::optional<std::string_view> refusal_message(const json::Value& message);

// The string result.userAgent of the initialize reply.
std::optional<std::string_view> user_agent(const json::Value& message);

// The string result.thread.id of a thread/start or thread/resume reply.
std::optional<std::string_view> reply_thread_id(const json::Value& message);

// The string params.turn.id of a turn/started notification.
std::optional<std::string_view> started_turn_id(const json::Value& message);

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// The oldest app-server the engine drives.
inline constexpr Version kMinVersion{0, 160, 1};

// The version in a user agent: the first whitespace-separated word after the
// first "/" (and before the next one), as three dot-separated unsigned decimal
// numbers (a leading "+" allowed, pieces after the third ignored).
std::optional<Version> user_agent_version(std::string_view user_agent);

// "<major>.<minor>.<patch>", or "unparsed" for none.
std::string version_text(const std::optional<Version>& version);

}  // namespace wire::codex
