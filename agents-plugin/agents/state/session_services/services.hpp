// The services of other subsystems that the page commands hand their work
// to, one interface per owner. The plug-in's state holds one instance of
// each (`AppState::services`); an owner that is not part of this build yet
// leaves its slot empty, and the commands that need it answer "notBuilt".
// Tests put versions of their own there.
//
// Contract: every member may block (engine replies, store writes, child
// processes); callers run them on the blocking pool or a plain thread, never
// on a runtime thread. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/session_services/browser_mcp_server.hpp"
#include "agents-plugin/agents/state/session_services/json_arg.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "app/api/app.hpp"

namespace agents_plugin {
class AppState;
}

namespace thread_gate {
struct HostRoutines;
}

namespace gui {

template <class T = void>
using Service = std::expected<T, std::string>;

// What `gui_spawn` answers.
struct SpawnOutcome {
  std::string cwd;
  bool resuming = false;
  bool bare = false;
  std::optional<std::string> bare_config_dir;
  std::optional<std::string> model;   // Claude Code only
  std::optional<std::string> effort;  // Claude Code only
  bool held_by_peer = false;
  bool settling = false;
  std::optional<std::string> peer_title;
};

// What `gui_take_thread` answers: "taken", "peerBusy", "peerUnreachable",
// "timeout" or "sharedEngine", why, and the other install's display name.
struct TakeThreadOutcome {
  std::string outcome;
  std::optional<std::string> reason;
  std::optional<std::string> peer_title;
};

// One slash command an agent's Claude Code session can use.
struct LocalCommand {
  std::string name;
  std::optional<std::string> description;
  std::string scope;
};

// Agent session control: sending, starting, history, take-over, uploads.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  virtual Service<> send_in(api::App& app, agents_plugin::AppState& state, store::Backend& store,
                            std::string_view agent_id, JsonArg content, std::optional<std::string> message_id) = 0;
  virtual Service<SpawnOutcome> spawn_blocking(api::App& app, agents_plugin::AppState& state,
                                               std::string_view project_id, std::string_view agent_id) = 0;
  virtual Service<> hydrate_blocking(api::App& app, agents_plugin::AppState& state, std::string_view project_id,
                                     std::string_view agent_id, std::optional<std::uint64_t> before_byte) = 0;
  virtual Service<TakeThreadOutcome> take_thread_blocking(api::App& app, agents_plugin::AppState& state,
                                                          std::string_view agent_id) = 0;
  virtual Service<std::vector<LocalCommand>> local_commands(agents_plugin::AppState& state,
                                                            std::string_view project_id,
                                                            std::string_view agent_id) = 0;
  virtual Service<> upload_to_daemon(agents_plugin::AppState& state, std::string_view agent_id, std::string file_name,
                                     std::vector<std::uint8_t> bytes, std::optional<std::string> upload_id) = 0;
};

// Agent creation.
class AgentCreation {
 public:
  virtual ~AgentCreation() = default;
  virtual Service<workspace::Agent> agent_add(api::App& app, agents_plugin::AppState& state,
                                              std::string_view project_id, std::optional<std::string> label,
                                              std::optional<workspace::UiMode> ui_mode, std::optional<bool> bare,
                                              std::optional<workspace::AgentKind> kind) = 0;
};

// Tasks an agent works on (`task_start`), and the agents' MCP servers (`gui_mcp`).
class TaskServices {
 public:
  virtual ~TaskServices() = default;
  virtual Service<workspace::Task> task_start(api::App& app, agents_plugin::AppState& state,
                                              std::string_view project_id, std::string_view task_id,
                                              std::string_view agent_id) = 0;
};
class McpServices {
 public:
  virtual ~McpServices() = default;
  // `op` is the McpOp object's JSON text.
  virtual Service<> gui_mcp(agents_plugin::AppState& state, std::string_view agent_id, std::string_view request_id,
                            std::string op) = 0;
};

// How a wait on a settle latch ended.
enum class SettleWait : std::uint8_t { no_latch, settled, timed_out };

// The settle latches of new threads: released by a thread's settle step.
class SettleLatches {
 public:
  virtual ~SettleLatches() = default;
  // Waits until the agent's latch is released (settled) or `limit` passes
  // (timed_out); no_latch at once when the agent has none.
  virtual SettleWait wait(std::string_view agent_id, std::chrono::milliseconds limit) = 0;
};

// How long `gui_await_settled` waits for a latch.
inline constexpr std::chrono::milliseconds kSettleLimit{90000};

// The engine clients of remote hosts: the one registered for a host, made,
// registered and started when none is.
class HostClients {
 public:
  virtual ~HostClients() = default;
  virtual Service<corrald_client::ClientPtr> client_for_host(agents_plugin::AppState& state,
                                                             std::string_view host_id) = 0;
};

struct Services {
  std::shared_ptr<SessionServices> sessions;
  std::shared_ptr<AgentCreation> creation;
  std::shared_ptr<TaskServices> tasks;
  std::shared_ptr<McpServices> mcp;
  std::shared_ptr<SettleLatches> latches;
  std::shared_ptr<HostClients> hosts;
  // The loopback browser MCP server; none: the listener is never up.
  std::shared_ptr<BrowserMcpServer> browser_mcp;
  // The steps the application's thread host hands to their owners.
  std::shared_ptr<const thread_gate::HostRoutines> thread_host;
  // The limit of `gui_await_settled`'s wait (tests shorten it).
  std::chrono::milliseconds settle_limit = kSettleLimit;
};

// The answer of a command whose service is not part of this build.
inline constexpr std::string_view kNotBuilt = "notBuilt";

}  // namespace gui
