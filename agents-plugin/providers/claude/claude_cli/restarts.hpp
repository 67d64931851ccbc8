// Restarts of idle agents that still run an older provider program after a
// device was brought to a version: the version targets by device (the Claude
// Code sync's) and by harness and device (the other providers'
// convergence), the engine's readiness report, and the rounds of one restart
// worker over seams that reach the agents, their engine and the relaunch.
//
// A worker runs on a thread of its own, one per key at a time; the key's
// entry in its targets map exists exactly while the worker runs, and the
// worker removes it when it ends. The map mutexes are leaves, never held
// while an engine is asked or an agent restarted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/providers/claude/claude_cli/version.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace claude_cli {

// The version each device's agents must reach, by device key ("local" or
// the host id).
struct RestartTargets {
  std::mutex mutex;  // a leaf; guards targets
  std::map<std::string, CliVersion, std::less<>> targets;
};

// What the engine's /ready says of one child.
struct ReadyChild {
  bool busy = true;                    // true unless the engine says false
  std::optional<std::string> version;  // the program version it runs
  friend bool operator==(const ReadyChild&, const ReadyChild&) = default;
};
using ReadyMap = std::map<std::string, ReadyChild, std::less<>>;

// The `children` of a /ready body: none when it is not a JSON object with a
// `children` array; elements without a string `agentId` are skipped, a later
// one of the same id replaces an earlier one.
std::optional<ReadyMap> parse_ready_children(std::string_view body);

// GET /ready (1.5 s) from the client's engine: its current loopback port
// (none known: nothing), or a remote engine's endpoint.
std::optional<ReadyMap> ready_children(const corrald_client::CorraldClient& client);

// The first of "turn", "workflow", "task", "shell" that holds for the agent
// on the client, else none.
std::optional<std::string_view> busy_reason(const corrald_client::CorraldClient& client, std::string_view agent);

// (project id, agent id) of every agent of `harness` on the device, in
// workspace order: for this computer (no host id) the agents without a host,
// else those of that host. Only that harness's agents: an update of one
// provider's program leaves the other providers' agents running.
std::vector<std::pair<std::string, std::string>> device_agents(const workspace::Workspace& workspace,
                                                               const std::optional<std::string>& host_id,
                                                               workspace::AgentKind harness);

// A device's agent with a live child, and its engine client.
struct Candidate {
  std::string project_id;
  std::string agent_id;
  corrald_client::ClientPtr client;
};

// How a worker reaches the world. Every member is set.
struct RestartSeams {
  // The device's agents of the worker's harness whose child is live, in
  // workspace order (the workspace mutex only while they are listed).
  std::function<std::vector<Candidate>()> live_agents;
  std::function<std::optional<ReadyMap>(const corrald_client::ClientPtr&)> ready;
  std::function<std::optional<std::string_view>(const corrald_client::ClientPtr&, std::string_view agent)> busy;
  // Releases the agent's child for a relaunch: 0 not running, 1 released, 2 timed out.
  std::function<std::uint8_t(const Candidate&)> release;
  // Starts the agent's session again after the release gave `outcome`.
  std::function<void(const Candidate&, std::uint8_t outcome)> respawn;
  // Waits between rounds; false when the worker must stop.
  std::function<bool(std::chrono::milliseconds)> wait;
  std::chrono::milliseconds round_wait{std::chrono::seconds(60)};
  std::chrono::milliseconds lifetime{std::chrono::hours(5)};
};

// Records `version` for `key`; true when no worker runs for it yet (the
// caller starts one), false when the running one takes the new version at
// its next round.
bool hand_off(RestartTargets& targets, const std::string& key, const CliVersion& version);

// The Claude Code worker's rounds for device `key` until it ends (logs
// "claude_cli.restart", "restart_wait", "restart_ineffective",
// "restart_deferred", "restart_gave_up", "restart_done").
void stale_restart_rounds(RestartTargets& targets, const std::string& key, const RestartSeams& seams);

}  // namespace claude_cli

namespace cli_converge {

// The version each (harness name, device key)'s agents must reach.
struct RestartTargets {
  std::mutex mutex;  // a leaf; guards targets
  std::map<std::pair<std::string, std::string>, claude_cli::CliVersion> targets;
};

bool hand_off(RestartTargets& targets, const std::pair<std::string, std::string>& key,
              const claude_cli::CliVersion& version);

// The convergence worker's rounds for (harness, device) until it ends (logs
// "cli_converge.restart" and its kin, each with harness= and device=).
void stale_restart_rounds(RestartTargets& targets, const std::pair<std::string, std::string>& key,
                          const claude_cli::RestartSeams& seams);

}  // namespace cli_converge
