// How the workspace's defaults record (AgentDefaults, records.hpp) turns
// into the settings of a new agent, or of an agent that switches provider.
// The stored texts are taken as the user gave them; nothing here validates
// or rewrites the record.
//
// Pure functions over a record the caller owns; each answer is a new text.
#pragma once

#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace workspace {

// The starting settings of a new Claude agent.
struct NewAgentValues {
  std::string model;   // "opus", "sonnet" or "fable"
  std::string effort;  // "default", "low", "medium", "high", "xhigh" or "max"
  UiMode ui_mode = UiMode::gui;  // terminal or gui, never unknown

  bool operator==(const NewAgentValues&) const = default;
};

// The stored model when it is "sonnet" or "fable", else "opus"; the stored
// effort when it is one of the six names, else "default"; the view mode with
// unknown read as gui.
NewAgentValues new_agent_values(const AgentDefaults& defaults);

// The model a new agent of `harness` starts with: the default-models entry of
// exactly that id; else, for "claude", the stored model as stored; else the
// harness's built-in default model (an id that names no harness is Claude's).
std::string default_model_for(const AgentDefaults& defaults, std::string_view harness);

// The effort that goes with `model` under `harness`: the default-efforts
// entry of exactly that model (whatever the harness); else for "muse" the
// stored muse effort when `model` is Muse's default model; for "codex"
// "high" with "sol", "max" with "luna"; for any other id the stored effort
// when `model` is that harness's default model; "default" otherwise.
std::string default_effort_for(const AgentDefaults& defaults, std::string_view harness, std::string_view model);

// The built-in default model of a harness: "sol" for "codex",
// "muse-spark-1.3" for "muse", "opus" for "claude" and for any other id.
std::string_view harness_default_model(std::string_view harness);

}  // namespace workspace
