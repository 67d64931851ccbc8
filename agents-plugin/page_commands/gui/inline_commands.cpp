// The commands the dispatcher runs inline on the invoking thread: the order
// of a project's agents and a project's default browser profile (whole
// bodies over the user's workspace), and the hand-offs of agent creation,
// task start and an agent's MCP servers to their owners.
//
// The two bodies hold the workspace's write guard from the lookup through the
// save; every refusal comes before the save, and a failed save is answered at
// once. The invoking thread is a plain thread, so the store's blocking calls
// and the services' blocking members run on it directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/agents/sessions/services.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/gui/args.hpp"
#include "agents-plugin/page_commands/gui/modules.hpp"
#include "agents-plugin/workspace_store/store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/protocol/readers.hpp"
#include "json/record.hpp"

namespace gui {

namespace {

constexpr std::string_view kDefaultProfile = "default";

// The profile a project's agents use by its stored default: the value itself
// when it is "default" or names a profile of the list, else "default".
std::string ic_effective_profile(const std::optional<std::string>& stored,
                                 const std::vector<workspace::BrowserProfile>& profiles) {
  if (!stored) return std::string(kDefaultProfile);
  if (*stored == kDefaultProfile) return *stored;
  for (const auto& p : profiles) {
    if (p.id == *stored) return *stored;
  }
  return std::string(kDefaultProfile);
}

// `uiMode` as it stands in the argument object: absent or null is not given,
// a string selects its value (another spelling reads as unknown), an object
// with one key and a null content selects the key's value.
Arg<std::optional<workspace::UiMode>> ic_ui_mode(std::string_view command, const Args& args) {
  constexpr std::string_view key = "uiMode";
  const ArgValue* given = args.find(key);
  if (!given || given->value.is_null()) return std::nullopt;
  const json::Buffered& v = given->value;
  if (v.kind() == json::Kind::string) return workspace::ui_mode_from(v.as_string());
  if (v.kind() == json::Kind::object) {
    const auto members = v.members();
    if (members.size() != 1)
      return std::unexpected(invalid_args(command, key, "invalid value: map, expected map with a single key"));
    if (!members.front().value.is_null())
      return std::unexpected(invalid_args(
          command, key, fmt::format("invalid type: {}, expected unit", json::describe(members.front().value))));
    return workspace::ui_mode_from(members.front().key);
  }
  return std::unexpected(
      invalid_args(command, key, fmt::format("invalid type: {}, expected string or map", json::describe(v))));
}

// `op` read as an McpOp; its exact JSON text is what the owner is handed.
Arg<std::string> ic_mcp_op(std::string_view command, const Args& args) {
  constexpr std::string_view key = "op";
  // Presence first, with the readers' own texts (missing key, bytes payload).
  if (auto present = command_arg_json(command, key, args); !present) return std::unexpected(std::move(present.error()));
  const ArgValue* given = args.find(key);
  auto op = protocol::detail::read_mcp_op(given->value);
  if (!op) return std::unexpected(invalid_args(command, key, op.error().description));
  return std::string(given->text);
}

// ---- agent_reorder ------------------------------------------------------------

Answer ic_reorder(agents_plugin::AppState& state, std::string_view project_id,
                  const std::vector<std::string>& ordered_ids) {
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  workspace::Project* project = workspace::find_project(std::span(guard->workspace().projects), project_id);
  if (!project) return Answer::error("project not found");
  const auto n = static_cast<std::int64_t>(ordered_ids.size());
  for (std::int64_t i = 0; i < n; ++i) {
    for (auto& agent : project->agents) {
      if (agent.id != ordered_ids[static_cast<std::size_t>(i)]) continue;
      agent.order = n - i;
      break;
    }
  }
  // Saved even when nothing changed.
  if (auto saved = store::save(*guard); !saved) return Answer::error(saved.error().text());
  return Answer::null();
}

void ic_agent_reorder(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "agent_reorder";
  auto state = command_state(app, invocation);
  if (!state) return;
  const Args args(invocation);
  auto project_id = command_arg_string(command, "projectId", args);
  if (!project_id) return invocation.resolver.error(std::move(project_id.error()));
  auto ordered_ids = command_arg_string_list(command, "orderedIds", args);
  if (!ordered_ids) return invocation.resolver.error(std::move(ordered_ids.error()));
  ic_reorder(*state, *project_id, *ordered_ids).deliver(invocation.resolver);
}

// ---- project_set_default_browser_profile --------------------------------------

Answer ic_set_default_profile(agents_plugin::AppState& state, std::string_view project_id,
                              const std::optional<std::string>& profile_id) {
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  workspace::Workspace& ws = guard->workspace();
  if (profile_id && *profile_id != kDefaultProfile) {
    bool known = false;
    for (const auto& p : ws.browser_profiles) known = known || p.id == *profile_id;
    if (!known) return Answer::error("profileUnknown");
  }
  workspace::Project* project = workspace::find_project(std::span(ws.projects), project_id);
  if (!project) return Answer::error("project not found");
  std::optional<std::string> stored;
  if (profile_id && *profile_id != kDefaultProfile) stored = *profile_id;
  const std::string before = ic_effective_profile(project->default_browser_profile_id, ws.browser_profiles);
  const std::string after = ic_effective_profile(stored, ws.browser_profiles);
  project->default_browser_profile_id = stored;
  // The project's agents that followed its default keep the profile they had.
  if (before != after) {
    for (auto& agent : project->agents) {
      if (!agent.browser_profile_id && agent.ui_mode != workspace::UiMode::terminal) agent.browser_profile_id = before;
    }
  }
  auto written = project_record_to_json(*project);
  if (auto saved = store::save(*guard); !saved) return Answer::error(saved.error().text());
  applog::info("browser.project_profile_set",
               fmt::format("project={} profile={}", project->id, profile_id ? std::string_view(*profile_id) : "-"));
  return Answer::written(std::move(written));
}

void ic_project_set_default_browser_profile(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "project_set_default_browser_profile";
  auto state = command_state(app, invocation);
  if (!state) return;
  const Args args(invocation);
  auto project_id = command_arg_string(command, "projectId", args);
  if (!project_id) return invocation.resolver.error(std::move(project_id.error()));
  auto profile_id = command_arg_opt_string(command, "profileId", args);
  if (!profile_id) return invocation.resolver.error(std::move(profile_id.error()));
  ic_set_default_profile(*state, *project_id, *profile_id).deliver(invocation.resolver);
}

// ---- hand-offs ------------------------------------------------------------------

void ic_agent_add(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "agent_add";
  auto state = command_state(app, invocation);
  if (!state) return;
  const Args args(invocation);
  auto project_id = command_arg_string(command, "projectId", args);
  if (!project_id) return invocation.resolver.error(std::move(project_id.error()));
  auto label = command_arg_opt_string(command, "label", args);
  if (!label) return invocation.resolver.error(std::move(label.error()));
  auto ui_mode = ic_ui_mode(command, args);
  if (!ui_mode) return invocation.resolver.error(std::move(ui_mode.error()));
  auto bare = command_arg_opt_bool(command, "bare", args);
  if (!bare) return invocation.resolver.error(std::move(bare.error()));
  auto kind = command_arg_opt_enum(command, "kind", args);
  if (!kind) return invocation.resolver.error(std::move(kind.error()));
  const auto creation = state->services.creation;
  if (!creation) return invocation.resolver.error(std::string(kNotBuilt));
  auto agent = creation->agent_add(app, *state, *project_id, std::move(*label), *ui_mode, *bare, *kind);
  if (!agent) return invocation.resolver.error(std::move(agent.error()));
  Answer::written(agent_record_to_json(*agent)).deliver(invocation.resolver);
}

void ic_task_start(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "task_start";
  auto state = command_state(app, invocation);
  if (!state) return;
  const Args args(invocation);
  auto project_id = command_arg_string(command, "projectId", args);
  if (!project_id) return invocation.resolver.error(std::move(project_id.error()));
  auto task_id = command_arg_string(command, "taskId", args);
  if (!task_id) return invocation.resolver.error(std::move(task_id.error()));
  auto agent_id = command_arg_string(command, "agentId", args);
  if (!agent_id) return invocation.resolver.error(std::move(agent_id.error()));
  const auto tasks = state->services.tasks;
  if (!tasks) return invocation.resolver.error(std::string(kNotBuilt));
  auto task = tasks->task_start(app, *state, *project_id, *task_id, *agent_id);
  if (!task) return invocation.resolver.error(std::move(task.error()));
  std::string out;
  out.reserve(128);
  task->to_json(out);
  invocation.resolver.json(std::move(out));
}

void ic_gui_mcp(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "gui_mcp";
  auto state = command_state(app, invocation);
  if (!state) return;
  const Args args(invocation);
  auto agent_id = command_arg_string(command, "agentId", args);
  if (!agent_id) return invocation.resolver.error(std::move(agent_id.error()));
  auto request_id = command_arg_string(command, "requestId", args);
  if (!request_id) return invocation.resolver.error(std::move(request_id.error()));
  auto op = ic_mcp_op(command, args);
  if (!op) return invocation.resolver.error(std::move(op.error()));
  const auto mcp = state->services.mcp;
  if (!mcp) return invocation.resolver.error(std::string(kNotBuilt));
  if (auto handed = mcp->gui_mcp(*state, *agent_id, *request_id, std::move(*op)); !handed)
    return invocation.resolver.error(std::move(handed.error()));
  invocation.resolver.json("null");
}

const CommandRow kInlineRows[] = {
    {"agent_add", ArmKind::inline_arm, &ic_agent_add, nullptr},
    {"agent_reorder", ArmKind::inline_arm, &ic_agent_reorder, nullptr},
    {"task_start", ArmKind::inline_arm, &ic_task_start, nullptr},
    {"gui_mcp", ArmKind::inline_arm, &ic_gui_mcp, nullptr},
    {"project_set_default_browser_profile", ArmKind::inline_arm, &ic_project_set_default_browser_profile, nullptr},
};

}  // namespace

std::span<const CommandRow> inline_rows() { return kInlineRows; }

}  // namespace gui
