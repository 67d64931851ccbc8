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

#include "agents-plugin/agent_browser/browser/profiles.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/modules.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/protocol/readers.hpp"
#include "json/record.hpp"

namespace gui {

namespace {

using browser::kDefaultProfileId;

// The profile a project's agents use by its stored default: the value itself
// when it is "default" or names a profile of the list, else "default".
std::string ic_effective_profile(const std::optional<std::string>& stored,
                                 const std::vector<workspace::BrowserProfile>& profiles) {
  if (!stored) return std::string(kDefaultProfileId);
  if (*stored == kDefaultProfileId) return *stored;
  for (const auto& p : profiles) {
    if (p.id == *stored) return *stored;
  }
  return std::string(kDefaultProfileId);
}

// `uiMode` as it stands in the argument object: absent or null is not given,
// a string selects its value (another spelling reads as unknown), an object
// with one key and a null content selects the key's value.
Arg<std::optional<workspace::UiMode>> ic_ui_mode(std::string_view command, std::string_view key, const Args& args) {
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
Arg<std::string> ic_mcp_op(std::string_view command, std::string_view key, const Args& args) {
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

struct IcReorder {
  std::string project_id;
  std::vector<std::string> ordered_ids;
};
constexpr auto kIcReorder =
    arg_table(arg("projectId", &IcReorder::project_id), arg("orderedIds", &IcReorder::ordered_ids));

void ic_agent_reorder(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto a = command_args("agent_reorder", invocation, kIcReorder);
  if (!a) return;
  ic_reorder(*state, a->project_id, a->ordered_ids).deliver(invocation.resolver);
}

// ---- project_set_default_browser_profile --------------------------------------

Answer ic_set_default_profile(agents_plugin::AppState& state, std::string_view project_id,
                              const std::optional<std::string>& profile_id) {
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  workspace::Workspace& ws = guard->workspace();
  if (profile_id && *profile_id != kDefaultProfileId) {
    bool known = false;
    for (const auto& p : ws.browser_profiles) known = known || p.id == *profile_id;
    if (!known) return Answer::error("profileUnknown");
  }
  workspace::Project* project = workspace::find_project(std::span(ws.projects), project_id);
  if (!project) return Answer::error("project not found");
  std::optional<std::string> stored;
  if (profile_id && *profile_id != kDefaultProfileId) stored = *profile_id;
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

struct IcDefaultProfile {
  std::string project_id;
  std::optional<std::string> profile_id;
};
constexpr auto kIcDefaultProfile =
    arg_table(arg("projectId", &IcDefaultProfile::project_id), arg("profileId", &IcDefaultProfile::profile_id));

void ic_project_set_default_browser_profile(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto a = command_args("project_set_default_browser_profile", invocation, kIcDefaultProfile);
  if (!a) return;
  ic_set_default_profile(*state, a->project_id, a->profile_id).deliver(invocation.resolver);
}

// ---- hand-offs ------------------------------------------------------------------

struct IcAdd {
  std::string project_id;
  std::optional<std::string> label;
  std::optional<workspace::UiMode> ui_mode;
  std::optional<bool> bare;
  std::optional<workspace::AgentKind> kind;
};
constexpr auto kIcAdd = arg_table(arg("projectId", &IcAdd::project_id), arg("label", &IcAdd::label),
                                  arg("uiMode", &IcAdd::ui_mode, &ic_ui_mode), arg("bare", &IcAdd::bare),
                                  arg("kind", &IcAdd::kind));

void ic_agent_add(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto a = command_args("agent_add", invocation, kIcAdd);
  if (!a) return;
  const auto creation = state->services.creation;
  if (!creation) return invocation.resolver.error(std::string(kNotBuilt));
  auto agent = creation->agent_add(app, *state, a->project_id, std::move(a->label), a->ui_mode, a->bare, a->kind);
  if (!agent) return invocation.resolver.error(std::move(agent.error()));
  Answer::written(agent_record_to_json(*agent)).deliver(invocation.resolver);
}

void ic_task_start(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto ids = command_text_args("task_start", invocation, {"projectId", "taskId", "agentId"});
  if (!ids) return;
  const auto tasks = state->services.tasks;
  if (!tasks) return invocation.resolver.error(std::string(kNotBuilt));
  auto task = tasks->task_start(app, *state, (*ids)[0], (*ids)[1], (*ids)[2]);
  if (!task) return invocation.resolver.error(std::move(task.error()));
  std::string out;
  out.reserve(128);
  task->to_json(out);
  invocation.resolver.json(std::move(out));
}

struct IcMcp {
  std::string agent_id;
  std::string request_id;
  std::string op;
};
constexpr auto kIcMcp = arg_table(arg("agentId", &IcMcp::agent_id), arg("requestId", &IcMcp::request_id),
                                  arg("op", &IcMcp::op, &ic_mcp_op));

void ic_gui_mcp(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto a = command_args("gui_mcp", invocation, kIcMcp);
  if (!a) return;
  const auto mcp = state->services.mcp;
  if (!mcp) return invocation.resolver.error(std::string(kNotBuilt));
  if (auto handed = mcp->gui_mcp(*state, a->agent_id, a->request_id, std::move(a->op)); !handed)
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
