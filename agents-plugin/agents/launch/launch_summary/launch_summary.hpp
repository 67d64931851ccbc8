// The record with which a successful interface launch of an agent ends: what
// the web interface shows about the started session (working directory,
// resumed or not, bare mode and its configuration home, model and effort,
// held by another install, settling). Pure values; no state.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "agents-plugin/workspace_store/workspace/option_names.hpp"

namespace gui {

// What the summary reads of the launch's description of the provider process.
struct SpawnDescription {
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;  // name to value
  std::optional<std::string> resume_session_id;
  bool bare = false;
};

struct LaunchSummary {
  std::string cwd;                           // valid UTF-8 (invalid bytes replaced by U+FFFD)
  bool resuming = false;                     // the spawn resumes an earlier provider session
  bool bare = false;
  std::optional<std::string> bare_config_dir;  // CLAUDE_CONFIG_DIR, else CODEX_HOME, of the spawn's environment
  std::optional<workspace::ClaudeModel> model;
  std::optional<workspace::ClaudeEffort> effort;  // none whenever model is none
  bool held_by_peer = false;                 // another install holds the agent; nothing was started
  bool settling = false;                     // a settle of the agent's new thread is pending
  std::optional<std::string> peer_title;     // the display name of the install that holds the agent

  // Compact JSON, keys in this order: "cwd", "resuming", "bare",
  // "bareConfigDir" (left out when none), "model" and "effort" (left out when
  // none), "heldByPeer", "settling", "peerTitle" (null when none). Invalid
  // UTF-8 is written as U+FFFD.
  std::string to_json() const;

  bool operator==(const LaunchSummary&) const = default;
};

// The summary of a launch that started the session: its spawn, the model and
// effort it applied (the effort only with a model) and whether it settles.
LaunchSummary launch_summary(const SpawnDescription& spawn, std::optional<workspace::ClaudeModel> model,
                             std::optional<workspace::ClaudeEffort> effort, bool settling);

}  // namespace gui
