/*
 * Builds the argument list and environment for a claude child, names an agent's sessions and
 * records replaced session ids. The stored model, effort and mode texts are first parsed into
 * known values, so an unrecognised text never reaches the command line. One flag, engine_driven,
 * decides between the terminal form and the streaming form of the line.
 */
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/workspace/option_names.hpp"
#include "agents-plugin/workspace_store/workspace/text.hpp"
#include "engine/enginelog/escape.hpp"

namespace workspace {

namespace {

// The terminal line names the agent's own mode: none stored is Claude Code's
// "auto"; a text that names no mode becomes "default" (Claude Code asks),
// never a wider mode.
std::string terminal_permission_mode(std::string_view stored) {
  if (stored.empty()) return "auto";
  if (auto known = name(permission_mode_from(stored))) return std::string(*known);
  return "default";
}

}  // namespace

std::vector<std::string> launch_argv(AgentKind kind, const LaunchParams& params) {
  if (kind != AgentKind::claude) return {};
  const ClaudeModel model = claude_model_from(params.model);
  const ClaudeEffort effort = claude_effort_from(params.effort);
  const bool terminal = !params.engine_driven;

  std::vector<std::string> argv{"claude"};
  // Cleared by either way of picking up an old session. It decides below whether the model is
  // named.
  bool fresh = !params.resume_session_id.has_value();
  if (terminal) {
    if (params.resume_session_id) {
      argv.insert(argv.end(), {"--resume", *params.resume_session_id});
    } else if (params.continue_latest) {
      argv.emplace_back("--continue");
      // Only a terminal launch gets here, so an engine-driven one with continue_latest alone stays
      // fresh and is given its model.
      fresh = false;
    }
  }
  // The engine-driven session takes its mode through the stream protocol.
  argv.insert(argv.end(), {"--permission-mode", terminal ? terminal_permission_mode(params.permission_mode) : "auto"});
  // Only a fresh session is told its model; a resumed one keeps the session's.
  if (fresh) {
    // An unrecognised model has no alias, so the option is left out.
    if (auto a = alias(model)) argv.insert(argv.end(), {"--model", std::string(*a)});
  }

  if (is_explicit(effort)) {
    argv.insert(argv.end(), {"--effort", std::string(*name(effort))});
  } else if (terminal) {
    // A terminal line always names an effort. Without an explicit one, "opus" and "sonnet" get
    // "medium"; any other model, an unrecognised one included, gets "high".
    const bool medium = model == ClaudeModel::Opus || model == ClaudeModel::Sonnet;
    argv.insert(argv.end(), {"--effort", medium ? "medium" : "high"});
  }

  if (params.settings_file && is_valid_utf8(*params.settings_file))
    argv.insert(argv.end(), {"--settings", *params.settings_file});
  argv.insert(argv.end(), {"--append-system-prompt", params.system_prompt});
  if (terminal) return argv;

  argv.insert(argv.end(), {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                           "--include-partial-messages", "--permission-prompt-tool", "stdio",
                           "--prompt-suggestions"});
  // The engine-driven line carries its resume option last; the terminal line had it directly after
  // the program name.
  if (params.resume_session_id) argv.insert(argv.end(), {"--resume", *params.resume_session_id});
  return argv;
}

EnvPairs launch_env(AgentKind kind, const LaunchParams& params) {
  if (kind != AgentKind::claude || !params.engine_driven) return {};
  const bool named = is_explicit(claude_effort_from(params.effort));
  return {{"CLAUDE_CODE_EFFORT_LEVEL", named ? "" : "auto"}, {"DISABLE_AUTOUPDATER", "1"}};
}

void replace_session_id(Agent& agent, std::optional<std::string> next) {
  if (!agent.claude_session_id) {
    agent.claude_session_id = std::move(next);
    return;
  }
  // Returns before the history is touched, so setting the same id again neither records it nor
  // logs.
  if (next && *next == *agent.claude_session_id) return;
  auto& history = agent.session_history;
  if (history.empty() || history.back() != *agent.claude_session_id) {
    // The old id is moved out here and assigned over at the end, so nothing in between may read
    // it.
    history.push_back(std::move(*agent.claude_session_id));
    // Trimming happens only after an append. A history of 60 grows to 61, and the oldest 11 go.
    if (history.size() > kSessionHistoryCap)
      history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kSessionHistoryCap));
    applog::info("gui.session_history",
                 fmt::format("agent={} kept={}", enginelog::value(agent.id), history.size()));
  }
  agent.claude_session_id = std::move(next);
}

std::string session_name(std::string_view project_id, std::string_view agent_id) {
  return fmt::format("vantory-{}-{}", project_id, agent_id);
}

std::string shell_session_name(std::string_view project_id, std::string_view agent_id) {
  return fmt::format("vantory-{}-{}-shell", project_id, agent_id);
}

}  // namespace workspace
