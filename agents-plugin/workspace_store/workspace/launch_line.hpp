// The command line and environment of a Claude agent's `claude` child, both
// for a terminal launch (interactive, in the agent's tmux session) and for
// the engine-driven launch (headless stream-json under the engine); the
// tmux session names of an agent; and how an agent keeps the Claude Code
// session ids it had before.
//
// The Claude harness calls launch_argv and launch_env and appends its own
// options ("--dangerously-skip-permissions", "--chrome") to an engine-driven
// line. Codex and Muse lines are their harnesses' own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace workspace {

// What the session layer fills in before a launch. Absent optional values are
// none, never empty texts.
struct LaunchParams {
  std::string model = {};   // the agent's model text (ClaudeModel)
  std::string effort = {};  // the agent's effort text (ClaudeEffort)
  // The agent's mode text: a terminal line names it ("auto" when empty,
  // "default" for a text that names no mode); an engine-driven line starts
  // in "auto" and the harness reads the mode.
  std::string permission_mode = {};
  std::optional<std::string> settings_file = {};  // path bytes; left out unless valid UTF-8
  std::optional<std::string> resume_session_id = {};
  bool continue_latest = false;  // terminal launches only
  bool engine_driven = false;    // true: headless stream-json under the engine
  bool chrome = false;           // read by the harness
  std::string system_prompt = {};  // the appended system prompt, built by the harness layer
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The argument list, program name first; empty for any kind but claude.
std::vector<std::string> launch_argv(AgentKind kind, const LaunchParams& params);

// Variables to set in the child's environment: for an engine-driven claude
// launch "CLAUDE_CODE_EFFORT_LEVEL" (empty when the effort is named on the
// command line, else "auto") and "DISABLE_AUTOUPDATER" = "1"; otherwise none.
EnvPairs launch_env(AgentKind kind, const LaunchParams& params);

// Earlier session ids kept per agent, oldest first.
inline constexpr std::size_t kSessionHistoryCap = 50;

// Makes `next` the agent's current Claude Code session id. A current id that
// is replaced goes to the end of the history (unless it already is the last
// entry), the oldest entries dropped beyond kSessionHistoryCap, and logs
// "[vantory] INFO gui.session_history agent=<id> kept=<length>". The caller
// holds the workspace's write guard and saves.
void replace_session_id(Agent& agent, std::optional<std::string> next);

// The agent's tmux session, "vantory-<project id>-<agent id>", and its shell
// session, that name followed by "-shell".
std::string session_name(std::string_view project_id, std::string_view agent_id);
std::string shell_session_name(std::string_view project_id, std::string_view agent_id);

}  // namespace workspace
