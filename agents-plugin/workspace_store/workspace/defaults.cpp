/*
 * Picks models and efforts by looking in the record's per-id maps first and then falling back to
 * stored or built-in values. default_effort_for asks default_model_for which model is the default,
 * so a changed default-models entry also changes which model receives the stored effort.
 * new_agent_values reads neither map.
 */
#include "agents-plugin/workspace_store/workspace/defaults.hpp"

#include <array>

namespace workspace {

std::string_view harness_default_model(std::string_view harness) {
  if (harness == "codex") return "sol";
  if (harness == "muse") return "muse-spark-1.3";
  return "opus";
}

NewAgentValues new_agent_values(const AgentDefaults& defaults) {
  static constexpr std::array<std::string_view, 6> kNewAgentEfforts{"low", "medium", "high",
                                                                    "xhigh", "max", "default"};
  NewAgentValues out;
  out.model = (defaults.model == "sonnet" || defaults.model == "fable") ? defaults.model : std::string("opus");
  out.effort = "default";
  for (std::string_view e : kNewAgentEfforts)
    if (defaults.effort == e) out.effort = defaults.effort;
  out.ui_mode = defaults.ui_mode == UiMode::unknown ? UiMode::gui : defaults.ui_mode;
  return out;
}

std::string default_model_for(const AgentDefaults& defaults, std::string_view harness) {
  if (auto it = defaults.default_models.find(harness); it != defaults.default_models.end()) return it->second;
  if (harness == "claude") return defaults.model;
  return std::string(harness_default_model(harness));
}

std::string default_effort_for(const AgentDefaults& defaults, std::string_view harness, std::string_view model) {
  if (auto it = defaults.default_efforts.find(model); it != defaults.default_efforts.end()) return it->second;
  // With no default-models entry for "muse", only "muse-spark-1.3" gets the stored muse effort.
  if (harness == "muse")
    return model == default_model_for(defaults, harness) ? defaults.muse_effort : std::string("default");
  if (harness == "codex") {
    if (model == "sol") return "high";
    if (model == "luna") return "max";
    return "default";
  }
  // For "claude" with "sonnet" stored and no map entries, "sonnet" gets the stored effort and
  // "opus" gets "default".
  return model == default_model_for(defaults, harness) ? defaults.effort : std::string("default");
}

}  // namespace workspace
