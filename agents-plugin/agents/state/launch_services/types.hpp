// What a launch preparation is given and what it hands back: the agent's
// attach metadata (read by the hosts side from the user's workspace) and the
// prepared launch (working folder, provider command line, slot and ports).
// Plain values, moved by value; no behaviour.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace launch_prep {

// How a remote agent's host is reached.
struct HostConnection {
  std::string host_id;
  std::string ssh_target;
  std::string control_path;  // the ControlMaster socket
  std::optional<std::string> remote_base_root;
  std::optional<std::string> remote_mosh_server_path = {};  // the host's mosh-server, when detected
  std::optional<bool> mosh_reachable = {};                  // none: mosh was never tried there
};

// The facts about one agent and its project that its preparation reads.
struct AttachMeta {
  std::string project_id;
  std::string project_name;
  std::filesystem::path project_path;
  std::string agent_label;
  std::vector<std::filesystem::path> sibling_clone_paths;  // the project's other agents' clones
  std::vector<std::string> baseline_globs;
  std::string model;
  std::string effort;
  std::optional<std::string> permission_mode;  // the agent's stored mode; none: the harness's default
  std::optional<std::filesystem::path> clone_path;
  std::optional<std::string> claude_session_id;
  std::int64_t created_at = 0;
  workspace::AgentKind kind = workspace::AgentKind::claude;
  std::optional<HostConnection> host;  // present for a remote agent
  bool managed_base = false;
  // The agent holds a `portSlot` and its preparation is not "pending", or a
  // GUI launch registered its settle latch, or it is target-locked.
  bool has_durable_slot = false;
  std::uint32_t slot = 0;  // the agent's `portSlot`, else a provisional number
};

// A remote launch's own part: where it runs.
struct RemoteLaunch {
  HostConnection host;
};

struct PreparedLaunch {
  std::filesystem::path working_dir;
  std::vector<std::string> argv;  // program name first (the bare name; the caller resolves it)
  std::optional<RemoteLaunch> remote;  // none for a local agent
  std::uint32_t slot = 0;
  std::uint16_t port_base = 0;
  bool uses_clone = false;
  bool in_place = false;
  std::optional<bool> remote_flag;  // set by the remote preparation only
  // What the launch batch printed as its "transcripts" step, when asked for.
  std::optional<std::string> transcripts_output;
};

// What the GUI's launch asks of a remote preparation besides the agent's
// tree, so that it rides on the preparation's round trips.
struct RemoteLaunchAsks {
  // The take-over of the agent's terminal session, run before the batch
  // touches the agent's clone whenever that session lives on the host; its
  // refusal ends the preparation. Empty: no take-over.
  std::function<std::expected<void, std::string>()> take_over_session;
  // The script (given the agent's clone on the host) whose output the batch
  // reports as its step "transcripts". Empty: no such step.
  std::function<std::string(std::string_view clone)> transcripts_script;
};

}  // namespace launch_prep
