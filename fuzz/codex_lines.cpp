// What a Codex child writes, one line at a time, through every reader the
// Codex driver applies to a received message, and through the builders that
// copy parts of it into lines and objects of the engine's own (a refusal
// echoes the request id, a turn carries the user's content, the status and
// control answers carry the reply's result): each of those reads back as one
// JSON object, and a copied id stays the value it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/wire/codex.hpp"
#include "engine/wire/codex_input.hpp"
#include "engine/wire/jsonrpc.hpp"
#include "fuzz/provider_json.hpp"

namespace {

using fuzz::fault;
using fuzz::member_of;
using fuzz::object_line;
using fuzz::readable_value;

void classes(const json::Value& message) {
  const int kinds = int(wire::jsonrpc::is_server_request(message)) + int(wire::jsonrpc::is_notification(message)) +
                    int(wire::jsonrpc::is_reply(message));
  if (kinds > 1) fault("a message falls in two JSON-RPC classes", json::compact(message));
  (void)wire::jsonrpc::error_code(message);
  if (const json::Value* id = member_of(message, "id")) {
    (void)wire::jsonrpc::id_key(*id);
    const json::Value reply = object_line("the refusal of a request is no JSON object",
                                          wire::codex::unsupported_reply(*id));
    const json::Value* echoed = member_of(reply, "id");
    if (echoed == nullptr || json::compact(*echoed) != json::compact(*id))
      fault("the refusal of a request names another id", json::compact(*id), json::compact(reply));
  }
}

void readers(const json::Value& message) {
  (void)wire::codex::is_forwarded_request(message);
  (void)wire::codex::server_request_key(message);
  (void)wire::codex::resolved_request_key(message);
  (void)wire::codex::thread_turns(message);
  (void)wire::codex::is_no_rollout(message);
  (void)wire::codex::is_list_turns_unsupported(message);
  (void)wire::codex::is_no_active_turn(message);
  (void)wire::codex::refusal_message(message);
  (void)wire::codex::reply_thread_id(message);
  (void)wire::codex::started_turn_id(message);
  if (const auto agent = wire::codex::user_agent(message)) {
    (void)wire::codex::version_text(wire::codex::user_agent_version(*agent));
  }
}

void built(const json::Value& message) {
  const json::Value* result = member_of(message, "result");
  if (result != nullptr) {
    if (const auto limits = wire::codex::rate_limits_notification(*result))
      readable_value("a rate limits notification is no JSON object", *limits);
    readable_value("an MCP status result is no JSON object", wire::codex::mcp_status_result(*result));
    readable_value("a control response is no JSON object",
                   wire::codex::control_response("req-1", "mcp_status", *result));
  }
  if (const json::Value* params = member_of(message, "params")) {
    const json::Value* content = member_of(*params, "content");
    if (const auto items = wire::codex::user_input_items(content ? *content : *params)) {
      const wire::codex::TurnSettings settings{.model = "m", .effort = "high", .approval_policy = *params,
                                               .sandbox_policy = {}, .approvals_reviewer = {}};
      (void)object_line("a turn start is no JSON object",
                        wire::codex::turn_start("vantory-1", "t-1", json::Value(*items), settings));
      (void)object_line("a turn steer is no JSON object",
                        wire::codex::turn_steer("vantory-2", "t-1", "turn-1", json::Value(*items)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::text_of(data, size);
  (void)wire::codex::user_agent_version(line);
  const auto message = fuzz::read_object_line(line);
  if (!message) return 0;
  classes(*message);
  readers(*message);
  built(*message);
  return 0;
}
