// The agent record commands, answered on the invoking thread: a remote
// agent's record added to a project, an agent marked important (which also
// puts it first in its project's order), and whether the user's workspace can
// be written by this build.
//
// The two changing commands edit a copy of the workspace under the store's
// write guard and put it in place only once it is saved, so a refused save
// leaves the in-memory workspace as it was too. `workspace_compat` never
// takes the workspace's lock: it answers while another writer holds it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/ui_state/compat_state.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/escape.hpp"

namespace commands {

static_assert(ui_state::kReadableWorkspaceSchema == workspace_codec::kReadableSchema,
              "the compatibility answer names the codec's readable version");

namespace {

using gui::Answer;

// One more than the largest order of the project's agents, an agent without
// one counting its creation time; an order at the largest value stays there
// rather than wrapping to the smallest.
std::int64_t ar_top_order(const workspace::Project& project) {
  std::int64_t top = std::numeric_limits<std::int64_t>::min();
  for (const workspace::Agent& agent : project.agents) top = std::max(top, agent.order.value_or(agent.created_at));
  return top == std::numeric_limits<std::int64_t>::max() ? top : top + 1;
}

std::int64_t ar_ms_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return std::max<std::int64_t>(ms.count(), 0);
}

// ---- agent_add_remote -------------------------------------------------------------

Answer ar_add_remote(agents_plugin::AppState& state, std::string_view project_id, std::string_view host_id,
                     std::optional<std::string> label) {
  const auto start = std::chrono::steady_clock::now();
  if (label) {
    auto valid = agent_creation::validate_agent_label(*label);
    if (!valid) return Answer::error(std::move(valid.error()));
    label = std::move(*valid);
  }
  workspace::Agent record;
  {
    auto guard = store::lock_for_write(state.store(), state);
    if (!guard) return Answer::error(guard.error().text());
    workspace::Workspace copy = guard->workspace();
    auto made = agent_creation::new_remote_agent_record(state.life_cycle.cleanup.get(), copy, project_id, host_id,
                                                        std::move(label));
    if (!made) return Answer::error(std::move(made.error()));
    if (auto saved = store::save_copy(*guard, copy); !saved) return Answer::error(saved.error().text());
    guard->workspace() = std::move(copy);
    record = std::move(*made);
  }
  spawn_timeline::begin_spawn_timeline(state, record.id, true);
  applog::info("agent_add_remote", fmt::format("agent={} host_id={} dur_ms={}", record.id,
                                               enginelog::value(host_id), ar_ms_since(start)));
  return Answer::written(gui::agent_record_to_json(record));
}

struct ArAddRemote {
  std::string project_id;
  std::string host_id;
  std::optional<std::string> label;
};
constexpr auto kArAddRemote = gui::arg_table(gui::arg("projectId", &ArAddRemote::project_id),
                                             gui::arg("hostId", &ArAddRemote::host_id),
                                             gui::arg("label", &ArAddRemote::label));

void ar_agent_add_remote(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  auto a = gui::command_args("agent_add_remote", invocation, kArAddRemote);
  if (!a) return;
  ar_add_remote(*state, a->project_id, a->host_id, std::move(a->label)).deliver(invocation.resolver);
}

// ---- agent_set_important ------------------------------------------------------------

Answer ar_set_important(agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id,
                        bool important) {
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  workspace::Workspace copy = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span(copy.projects), project_id);
  if (!project) return Answer::error("project not found");
  const std::int64_t top = ar_top_order(*project);
  auto agent = std::find_if(project->agents.begin(), project->agents.end(),
                            [&](const workspace::Agent& a) { return a.id == agent_id; });
  if (agent == project->agents.end()) return Answer::error("agent not found");
  agent->important = important;
  if (important) agent->order = top;
  const workspace::Agent record = *agent;
  if (auto saved = store::save_copy(*guard, copy); !saved) return Answer::error(saved.error().text());
  guard->workspace() = std::move(copy);
  return Answer::written(gui::agent_record_to_json(record));
}

struct ArSetImportant {
  std::string project_id;
  std::string agent_id;
  bool important = false;
};
constexpr auto kArSetImportant = gui::arg_table(gui::arg("projectId", &ArSetImportant::project_id),
                                                gui::arg("agentId", &ArSetImportant::agent_id),
                                                gui::arg("important", &ArSetImportant::important));

void ar_agent_set_important(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  auto a = gui::command_args("agent_set_important", invocation, kArSetImportant);
  if (!a) return;
  ar_set_important(*state, a->project_id, a->agent_id, a->important).deliver(invocation.resolver);
}

// ---- workspace_compat ---------------------------------------------------------------

void ar_workspace_compat(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  store::AppState& facts = state->store();
  const std::optional<std::string> reason = facts.store.read_only_reason();
  const std::uint32_t newer = facts.newer_schema.load();
  invocation.resolver.json(ui_state::CompatState::from_facts(reason, newer).to_json());
}

const gui::CommandRow kAgentRecordRows[] = {
    {"agent_add_remote", gui::ArmKind::sync, &ar_agent_add_remote, nullptr},
    {"agent_set_important", gui::ArmKind::sync, &ar_agent_set_important, nullptr},
    {"workspace_compat", gui::ArmKind::sync, &ar_workspace_compat, nullptr},
};

}  // namespace

std::span<const gui::CommandRow> agent_record_rows() { return kAgentRecordRows; }

}  // namespace commands
