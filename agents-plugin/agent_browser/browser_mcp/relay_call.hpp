// A browser tool call an engine relayed for one of its agents (a browserCall
// frame): answered as the loopback MCP server answers it, with one log line,
// and sent back to that engine as one browserResult. Each call runs on its
// own "browser-relay-call" thread; nothing here holds a lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/protocol/client_msg.hpp"
#include "json/value.hpp"

namespace corrald_client {
class CorraldClient;
}

namespace browser_mcp {

// The JSON-RPC answer of the loopback server's handler for `agent`
// (relay_answer over the application's browser operations).
using RelayAnswerFn = std::function<json::Object(std::string_view agent, const json::Value& request)>;
// Sends one message on the link of the engine that sent the frame.
using RelayReplySink = std::function<void(protocol::ClientMsg)>;

struct RelayedCall {
  RelayAnswerFn answer;
  // The sending engine serves the agent: its host is the agent's hostId (the
  // local engine: an agent without one). Otherwise the call is refused.
  bool served = false;
  std::string agent_id;
  std::string call_id;  // echoed back
  json::Value request;
  RelayReplySink reply;
};

inline constexpr std::int64_t kNotServedCode = -32000;
inline constexpr std::string_view kNotServedMessage = "agent not served by this engine";

// Answers the call and calls its reply sink exactly once with the
// browserResult. An agent the sending engine does not serve gets the error
// -32000 "agent not served by this engine" (logged as outcome=refused) and
// the handler is not run, so no view of it is touched.
void relay_call(RelayedCall call);

// The reply sink's send: the browserResult goes out on `client`'s own link.
// A failed send writes "corrald.browser_result_failed agent= err=" as a WARN
// line to the engine log (standard error when none is installed or its
// write fails) and is reported no further.
void relay_browser_result(corrald_client::CorraldClient& client, std::string_view agent, const protocol::ClientMsg& msg);

}  // namespace browser_mcp
