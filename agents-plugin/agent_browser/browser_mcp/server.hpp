// The browser MCP server on 127.0.0.1:3028: its JSON-RPC handler (also the
// end of calls that engines relay for remote agents), the bearer tokens of
// the agents' provider programs, the HTTP layer of each request and the
// listener table with its start, bind retries and retirement. The pool,
// reader and sender are the HTTP core's (http_core.hpp); the tools are
// call_tool's (tools.hpp).
//
// Lock order: the listener table's mutex, then (retirement only) a pool's
// done signal. The three token tables have a mutex each: the pending table's
// before the tokenless set's in `note_spawn_token`, never two at once
// elsewhere. Tool calls take the agent's call lock inside call_tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents-plugin/agent_browser/browser_mcp/http_core.hpp"
#include "agents-plugin/agent_browser/browser_mcp/tools.hpp"
#include "json/value.hpp"

namespace browser_mcp {

inline constexpr std::uint16_t kMcpPort = 3028;
inline constexpr std::string_view kTokenVariable = "VANTORY_BROWSER_MCP_TOKEN";

// ---- tokens --------------------------------------------------------------------------

// The bearer tokens of local agents' provider programs, in memory only: the
// token minted for a launch waits as pending until the engine reports the
// spawned child, which settles the token the server accepts.
class TokenTables {
 public:
  // Just before the spawn frame: the launch's token, or none.
  void note_spawn_token(std::string_view agent, std::optional<std::string> token);
  // The engine's report of the agent's child: a reused child keeps the token
  // the engine echoes from its environment, a fresh one takes the pending
  // token; a fresh child launched without one retires the agent's token.
  void adopt_spawn_token(std::string_view agent, bool reused, std::optional<std::string_view> echoed);
  // The token requests for the agent must present.
  std::optional<std::string> token_for(std::string_view agent) const;
  // The agent was closed: out of all three tables.
  void forget(std::string_view agent);

 private:
  std::mutex pending_mutex_;  // before tokenless_mutex_ in note_spawn_token
  std::map<std::string, std::string, std::less<>> pending_;
  std::mutex tokenless_mutex_;
  std::set<std::string, std::less<>> tokenless_;
  mutable std::mutex tokens_mutex_;  // a leaf
  std::map<std::string, std::string, std::less<>> tokens_;
};

// ---- JSON-RPC ------------------------------------------------------------------------

namespace server {

// What a request is answered with: 200 with an object, or 202 without body.
struct RpcAnswer {
  std::uint16_t status = 200;
  std::optional<json::Object> body;
  bool operator==(const RpcAnswer&) const = default;
};

// Runs one tool call to its end (the application's is call_tool with the
// agents' call locks).
using ToolRunner = std::function<tools::ToolResult(const tools::ToolCall&)>;

// {"content":[...],"isError":<bool>}: text items {"type":"text","text"},
// image items {"type":"image","data","mimeType"}.
json::Object tool_result_json(const tools::ToolResult& result);

// One JSON-RPC request of `agent` (the authenticated one, never taken from
// the request): initialize, ping, tools/list, notifications/initialized,
// tools/call (run through `run` with `ops`). A non-object or a request
// without an id (or with a null one) is a notification: 202.
RpcAnswer handle_rpc(tools::BrowserOps* ops, const ToolRunner& run, std::string_view agent,
                     const json::Value& request);

}  // namespace server

// The answer to a call an engine relayed for a remote agent: a non-object
// is -32600 "invalid request", a notification gets {"jsonrpc":"2.0","id":<id>,
// "result":{}}, a failure inside the handler -32603 "internal error". Logs
// "browser.relay.call agent= tool= outcome= took_ms=".
json::Object relay_answer(tools::BrowserOps* ops, const server::ToolRunner& run, std::string_view agent,
                          const json::Value& request);
// The tool a relayed request names ("/params/name") when it is a known
// browser tool, else "-": the tool= field of the relay's log line.
std::string_view relay_tool_label(const json::Value& request);

// ---- HTTP layer ----------------------------------------------------------------------

// What the request path of the MCP server needs: the tokens, the tools and
// the waits (reading and answering get `budget` each; `receive_cap` is the
// longest single wait for request bytes).
struct McpEndpoint {
  std::shared_ptr<const TokenTables> tokens;
  // The browser operations of one request; null (or no function): tool
  // calls fail as results.
  std::function<std::shared_ptr<tools::BrowserOps>()> ops;
  server::ToolRunner run;
  std::chrono::milliseconds budget{15'000};
  std::chrono::microseconds receive_cap = server::kReceiveCap;
};

// One parsed request to its response: the request checks (method, size,
// target and token, origin, accept, protocol version, JSON), then handle_rpc.
server::HttpResponse answer_mcp_request(const McpEndpoint& endpoint, const server::HttpRequest& request);
// One connection from accept to close.
void serve_connection(const McpEndpoint& endpoint, server::Socket conn);
// The pool's handler over `endpoint`.
server::ConnectionHandler connection_handler(std::shared_ptr<const McpEndpoint> endpoint);

// ---- listener ------------------------------------------------------------------------

struct ListenerSettings {
  std::uint16_t port = kMcpPort;
  std::chrono::milliseconds retry_every{30'000};  // between binds while the port is taken
  std::chrono::milliseconds retry_poll{100};      // how often a retry wait looks at the stop flag
  std::chrono::milliseconds stop_wait{2'000};     // a retirement's wait for the accept thread
};

// The listening socket after a failed first bind: binds again every
// `retry_every` (an INFO line per failure), none once `stop` is set.
std::optional<server::Socket> retry_bind(const ListenerSettings& settings, const std::atomic<bool>& stop);

// The listener table: one listener (3028) shared by every registered agent.
class McpListeners {
 public:
  McpListeners(server::ConnectionHandler handler, ListenerSettings settings = {});
  McpListeners(const McpListeners&) = delete;
  McpListeners& operator=(const McpListeners&) = delete;

  // Registers the agent, starting the listener when none runs; true when its
  // socket is bound to the port. A taken port gives false while the pool
  // retries in the background.
  bool ensure_listener(std::string_view agent);
  // The agent was closed: it leaves every listener; a listener left without
  // agents is stopped (waiting at most `stop_wait`) and removed.
  void retire_agent(std::string_view agent);

 private:
  struct PortListener {
    std::optional<server::PoolHandle> pool;
    std::set<std::string, std::less<>> agents;
  };
  const server::ConnectionHandler handler_;
  const ListenerSettings settings_;
  std::mutex mutex_;  // held for the whole of ensure and retire, binds and thread starts included
  std::map<std::uint16_t, PortListener> table_;
};

}  // namespace browser_mcp
