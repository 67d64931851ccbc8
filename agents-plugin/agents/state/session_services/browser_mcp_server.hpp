// The application's loopback browser MCP server as the agents' launch, the
// engine client and the start-up see it: the listener (started when it is
// not running), the bearer tokens of local agents' provider programs, and
// the browser's turn transitions. The server belongs to the browser tools;
// the plug-in's set-up puts it into `gui::Services::browser_mcp`. Every
// member may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corrald_client {
struct RelayJob;
}

namespace gui {

class BrowserMcpServer {
 public:
  virtual ~BrowserMcpServer() = default;
  // Registers the agent with the listener on 127.0.0.1:3028, starting it
  // when it is not running; true when its socket is bound.
  virtual bool ensure_listener(std::string_view agent_id) = 0;
  // Just before the spawn frame: the token the launch minted (none: the
  // agent was launched without one).
  virtual void note_spawn_token(std::string_view agent_id, std::optional<std::string> token) = 0;
  // The engine reported the agent's child: settles the token the server accepts.
  virtual void adopt_spawn_token(std::string_view agent_id, bool reused, std::optional<std::string_view> echoed) = 0;
  // The agent's turn started: the user's take-overs of its tabs end.
  virtual void takeover_transition(std::string_view agent_id) = 0;
  // The agent's turn `ended_turn` ended: the tabs it held in that turn are released.
  virtual void release_holds(std::uint32_t ended_turn, std::string_view agent_id) = 0;
  // The agent was closed (after its views were unloaded): its tokens, call
  // lock and log cursors go, and it leaves the listener, which retires
  // when no agent is left on it.
  virtual void agent_closed(std::string_view agent_id) = 0;
  // A tool call the job's engine relayed (on its "browser-relay-call"
  // thread): answered as the listener answers it when `served` (that engine
  // serves the agent), refused otherwise; one browserResult goes back.
  virtual void relay_call(corrald_client::RelayJob job, bool served) = 0;
};

}  // namespace gui
