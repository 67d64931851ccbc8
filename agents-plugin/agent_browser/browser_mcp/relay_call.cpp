/*
 * Answers a relayed browser tool call and sends results back through the client. A served call
 * gets its response from the call's own handler, an unserved one gets a logged refusal, and either
 * goes to the reply callback as one message. A result that cannot be sent is logged and not
 * retried.
 */
#include "agents-plugin/agent_browser/browser_mcp/relay_call.hpp"

#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser_mcp/server.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/relays/mcp_endpoint.hpp"

namespace browser_mcp {

void relay_call(RelayedCall call) {
  json::Object response;
  if (call.served) {
    // A served call without a handler still gets a response, the JSON-RPC internal error with a
    // null id.
    response = call.answer ? call.answer(call.agent_id, call.request)
                           : mcp_http::rpc_error(json::Value(nullptr), -32603, "internal error");
  } else {
    // The refusal repeats the request's id so that the caller can match it; a request that is no
    // object, or has no id, gets null.
    const json::Value* id = call.request.is_object() ? call.request.get_object().if_contains("id") : nullptr;
    response = mcp_http::rpc_error(id != nullptr ? *id : json::Value(nullptr), kNotServedCode, kNotServedMessage);
    applog::warn("browser.relay.call", fmt::format("agent={} tool={} outcome=refused reason=notServed",
                                                   enginelog::value(call.agent_id), relay_tool_label(call.request)));
  }
  // The call is owned by value, so its id can be moved out here, after the last use of its other
  // fields.
  if (call.reply) call.reply(protocol::ClientMsg{protocol::BrowserResult{std::move(call.call_id), json::Value(std::move(response))}});
}

void relay_browser_result(corrald_client::CorraldClient& client, std::string_view agent,
                          const protocol::ClientMsg& msg) {
  auto sent = client.send_here(agent, msg);
  if (sent) return;
  enginelog::warn("browser_result_failed",
                  fmt::format("agent={} err={}", enginelog::value(agent), enginelog::value(sent.error())));
}

}  // namespace browser_mcp
