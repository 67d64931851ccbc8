// The application's browser MCP server: the listener on 127.0.0.1:3028 with
// the MCP request path over the application's browser operations, the
// agents' bearer tokens, and the bodies of the browser's turn transitions
// (which the engine client runs under the agent's call lock).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "agents-plugin/agent_browser/browser/state.hpp"
#include "agents-plugin/agent_browser/browser_mcp/server.hpp"
#include "agents-plugin/agents/state/session_services/browser_mcp_server.hpp"

namespace browser_mcp {

// The turn start's body: every take-over of the agent's tabs ends (the
// taken-over keys that begin with the agent id and a NUL byte).
void takeover_transition(browser::BrowserState& state, std::string_view agent);

// The turn end's body: the agent's turn moves past `ended`, so holds taken
// from now on are kept by this release, and the tabs it held in `ended` or
// before are released.
void release_holds_on_turn_end(browser::Browser& browser, std::uint64_t ended, std::string_view agent);

class AppBrowserMcp final : public gui::BrowserMcpServer {
 public:
  struct Parts {
    tools::CallLocks locks;                  // the agents' call locks (BrowserBook::transition_lock)
    // The application's browser operations for one request; null: calls fail.
    std::function<std::shared_ptr<tools::BrowserOps>()> ops;
    // The run's browser; null while none was made (no views, no holds).
    std::function<std::shared_ptr<browser::Browser>()> browser;
    // Drops a closed agent's call lock and log cursors; none: nothing to drop.
    std::function<void(std::string_view agent)> forget_agent;
    ListenerSettings listener;
    std::chrono::milliseconds budget{15'000};
  };
  explicit AppBrowserMcp(Parts parts);

  bool ensure_listener(std::string_view agent_id) override;
  void note_spawn_token(std::string_view agent_id, std::optional<std::string> token) override;
  void adopt_spawn_token(std::string_view agent_id, bool reused, std::optional<std::string_view> echoed) override;
  void takeover_transition(std::string_view agent_id) override;
  void release_holds(std::uint32_t ended_turn, std::string_view agent_id) override;
  void relay_call(corrald_client::RelayJob job, bool served) override;

  void agent_closed(std::string_view agent_id) override;
  const TokenTables& tokens() const { return *tokens_; }
  // The request path the listener serves.
  const std::shared_ptr<const McpEndpoint>& endpoint() const { return endpoint_; }

 private:
  const std::function<std::shared_ptr<browser::Browser>()> browser_;
  const std::function<void(std::string_view)> forget_agent_;
  const std::shared_ptr<TokenTables> tokens_ = std::make_shared<TokenTables>();
  std::shared_ptr<const McpEndpoint> endpoint_;
  std::unique_ptr<McpListeners> listeners_;
};

}  // namespace browser_mcp
