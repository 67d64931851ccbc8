// The pieces of a GUI launch that can be asked on their own (the browser
// relay choice, the settle decision, the port base) and the launch with its
// engine wait budget and the services of other owners it hands work to.
//
// `launch_session_blocking` (session_launch.hpp) is `launch_session` with
// the default options: a 30 s engine budget in 50 ms steps and the
// application's own services (`AppLaunchServices`).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/creation/session_resume/host_transcripts.hpp"
#include "agents-plugin/agents/creation/launch_plan/launch_plan.hpp"
#include "agents-plugin/agents/launch/session_continuity/session_continuity.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/agents/launch/session_takeover/takeover_surface.hpp"
#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "app/api/app.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// The display name of the other installation.
inline constexpr std::string_view kPeerTitle = "Vantory Nightly";

// How the agent's browser can be wired, from the engine's feature list (none
// while the engine is not connected): Engine when it lists "browserRelay",
// else App (local agents) or None (remote agents) with the reason.
BrowserRelayDecision browser_relay_choice(bool remote, const std::optional<std::vector<std::string>>& features);

enum class SettleDecision : std::uint8_t { none = 0, start = 1, turn_accepted = 2 };

// None unless the agent is local, in gui ui mode, not in place and its
// preparation is exactly "pending"; then turn accepted when the target is
// locked, else start when the slot is fresh or no settle latch is registered.
SettleDecision settle_decision(const AgentSnapshot& snapshot, bool remote, bool terminal_ui, bool slot_fresh,
                               bool latch_registered);

// 3000 + 100 × slot, never above 65535.
std::uint16_t launch_port_base(std::uint32_t slot);

// What the remote road prepared on the agent's host.
struct RemotePreparation {
  std::string clone_path;                  // the agent's tree on the host
  std::optional<std::string> hooks_settings;  // the hooks settings on the host, when its home is known
  std::uint32_t slot = 0;                  // the remote slot
  std::uint16_t port_base = 0;
  std::string host_name;                   // for the plan
  std::optional<RemoteTranscripts> transcripts;  // where the host keeps the agent's transcripts
  std::optional<transport::Transport> connection;  // the host connection, when one could be had
};

// The git common directory in the output of the host's rev-parse: its first
// line without the line end, trimmed, when it is an absolute path.
std::optional<std::string> remote_git_common_dir(std::string_view output);

// What a launch hands to other owners. Every member may block; the launch
// calls them on its own thread, with its lifecycle lock, spawn guard and
// (local agents, from the clone guard step on) the clone guard held.
class LaunchServices {
 public:
  virtual ~LaunchServices() = default;
  // The terminal surface: logs a borrowed surface and takes a local agent's
  // running tmux session over; its refusal ends the launch.
  virtual std::expected<void, std::string> take_over_terminal(api::App& app, agents_plugin::AppState& state,
                                                              const AgentSnapshot& snapshot) = 0;
  // Brings the client's view of the other installation's engine up to date.
  virtual void refresh_peer_view(const corrald_client::ClientPtr& client) = 0;
  // After an owned-elsewhere refusal: stops this machine's child of the agent.
  virtual void release_child_on_refusal(const corrald_client::ClientPtr& client, std::string_view agent) = 0;
  // The cleanup's admission of new threads.
  virtual thread_gate::CleanupAdmission& cleanup() = 0;
  // Resolves the host, takes a remote terminal over, seeds or refreshes the
  // agent's tree and refreshes the host's spares.
  virtual std::expected<RemotePreparation, std::string> prepare_remote(api::App& app, agents_plugin::AppState& state,
                                                                       const AgentSnapshot& snapshot) = 0;
  // Writes the Claude Code hooks script and settings; the settings path.
  virtual std::expected<std::filesystem::path, std::string> install_hooks(api::App& app) = 0;
  // The application's dark-theme flag.
  virtual bool dark(agents_plugin::AppState& state) = 0;
  // The user chose the agent's model explicitly.
  virtual bool explicit_model(agents_plugin::AppState& state, std::string_view agent) = 0;
  // Claude Code's user setting "chrome" (none: unknown).
  virtual std::optional<bool> chrome_setting(const std::optional<std::filesystem::path>& bare_home) = 0;
  // Registers the agent with the loopback browser MCP server, starting it
  // unless it runs; true when it listens on its port.
  virtual bool ensure_browser_listener(agents_plugin::AppState& state, std::string_view agent) = 0;
  // Records the launch (the working folder becomes the agent's clone, the
  // slot its port slot), registers a fresh settle latch for the agent and
  // starts the settle thread of its new clone.
  virtual std::expected<void, std::string> start_settle(agents_plugin::AppState& state, std::string_view agent,
                                                        const std::filesystem::path& cwd, std::uint32_t slot) = 0;
  // Records the plan's browser MCP bearer token for the agent (none: launched
  // without one).
  virtual void record_browser_token(agents_plugin::AppState& state, std::string_view agent,
                                    const std::optional<std::string>& token) = 0;
  // Turns a terminal agent into a GUI agent once its GUI session is handed off.
  virtual void convert_to_gui(agents_plugin::AppState& state, const AgentSnapshot& snapshot,
                              const std::optional<std::string>& resume_session_id,
                              const std::optional<AdoptedSettings>& adopted) = 0;
  // The login shell's PATH when both probes resolve on it, else none.
  virtual std::optional<std::string> resolvable_path() = 0;
};

// The application's: what is built is called, what is not answers as
// described per member.
class AppLaunchServices : public LaunchServices {
 public:
  // Logs a borrowed surface; a local agent's tmux session is taken over
  // (take_over_local_terminal with takeover_kill()), a host agent's is left
  // to its remote preparation.
  std::expected<void, std::string> take_over_terminal(api::App& app, agents_plugin::AppState& state,
                                                      const AgentSnapshot& snapshot) override;
  // The kill of a taken-over session: the application's.
  virtual TakeoverKill& takeover_kill() { return kill_; }
  // Attaches the peers not attached yet and reads the ready ones' rosters.
  void refresh_peer_view(const corrald_client::ClientPtr& client) override;
  // Interrupts and releases the child unless the engine claims owners itself.
  void release_child_on_refusal(const corrald_client::ClientPtr& client, std::string_view agent) override;
  // The workspace's cleanup markers.
  thread_gate::CleanupAdmission& cleanup() override { return markers_; }
  // The agent's attach facts (their error; "remoteHostNotReady" without a
  // host connection), the take-over of its terminal session on the host
  // (take_over_remote_terminal with takeover_kill()), the seeding of its tree on the host through
  // state.life_cycle.remote ("notBuilt" when that slot is empty) and the
  // host's spare refresh when state.life_cycle.spares is set; the host's
  // transcripts are listed through this object's lister.
  std::expected<RemotePreparation, std::string> prepare_remote(api::App& app, agents_plugin::AppState& state,
                                                               const AgentSnapshot& snapshot) override;
  // The plug-in state's hooks installer (state.life_cycle.hooks); "notBuilt"
  // while that slot is empty (the launch goes on without hooks).
  std::expected<std::filesystem::path, std::string> install_hooks(api::App& app) override;
  bool dark(agents_plugin::AppState& state) override;  // the state's Claude theme flag
  // The agent is in the state's `model_changed`.
  bool explicit_model(agents_plugin::AppState& state, std::string_view agent) override;
  // The "chrome" panel key (claudeInChromeDefaultEnabled) of the user's
  // Claude Code settings, or of `bare_home` for a bare agent; unknown unless
  // it is a boolean.
  std::optional<bool> chrome_setting(const std::optional<std::filesystem::path>& bare_home) override;
  // The state's browser MCP server (services.browser_mcp); false without one.
  bool ensure_browser_listener(agents_plugin::AppState& state, std::string_view agent) override;
  // launch_prep::spawn_settle_for_gui_session: the job goes to
  // state.life_cycle.settle; "notBuilt" when none is set.
  std::expected<void, std::string> start_settle(agents_plugin::AppState& state, std::string_view agent,
                                                const std::filesystem::path& cwd, std::uint32_t slot) override;
  void record_browser_token(agents_plugin::AppState& state, std::string_view agent,
                            const std::optional<std::string>& token) override;  // to services.browser_mcp
  void convert_to_gui(agents_plugin::AppState& state, const AgentSnapshot& snapshot,
                      const std::optional<std::string>& resume_session_id,
                      const std::optional<AdoptedSettings>& adopted) override;  // convert_to_gui_on_open
  // The process PATH made resolvable through the login shell.
  std::optional<std::string> resolvable_path() override;

 private:
  thread_gate::MarkerAdmission markers_;
  AppTakeoverKill kill_;
  HostTranscriptLister lister_;  // the remote preparation's transcripts; lives as long as the launch
  ListedTranscripts listed_{lister_};  // those the launch batch listed, then lister_
};

struct LaunchOptions {
  std::chrono::milliseconds engine_budget{30000};  // the whole launch's wait for the engine
  std::chrono::milliseconds engine_step{50};       // between readiness polls
  std::chrono::milliseconds eager_start_wait{10000};  // for a started eager clone to reach the clone guard
  LaunchServices* services = nullptr;              // none: an `AppLaunchServices`
};

std::expected<SpawnReply, std::string> launch_session(api::App& app, agents_plugin::AppState& state,
                                                      std::string_view project_id, std::string_view agent_id,
                                                      AgentSnapshot snapshot, const LaunchOptions& options);

}  // namespace gui
