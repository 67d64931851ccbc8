// The commands that end a project's life: `project_merge_into` moves the
// agents of one project into another (their tmux sessions renamed, here or
// on their hosts) and drops the first; `project_remove` removes a project
// with its agents, sessions and clones.
//
// Both decode their arguments on the runtime and do everything else in one
// job on the blocking pool: the workspace mutex, the store's write guard,
// tmux and ssh, the engine's releases and the process scans all block.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/threads/removal/removal.hpp"
#include "agents-plugin/agents/hosts/stray_agents/sweep.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/workspace_store/project_merge/merge.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "runtime/blocking.hpp"

namespace commands {

namespace {

using gui::Answer;

boost::asio::awaitable<void> pl_project_merge_into(api::App& app, api::Invocation& invocation) {
  static constexpr std::string_view kCmd = "project_merge_into";
  auto ids = gui::command_text_args(kCmd, invocation, {"sourceProjectId", "targetProjectId"});
  if (!ids) co_return;
  auto job = [&app, ids = std::move(*ids)] {
    const auto state = gui::job_state(app, kCmd);
    auto merged = project_merge::project_merge_into(state->store(), *state, ids[0], ids[1]);
    if (!merged) return Answer::error(std::move(merged.error()));
    return Answer::written(gui::project_record_to_json(*merged));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

struct PlRemove {
  std::string project_id;
  // a count the page sends, only logged; at most 2^64 - 1 by the reader
  std::optional<unsigned __int128> lossy_count;
  // the agents the person's question named, and whether it showed no loss
  std::optional<std::vector<std::string>> assessed_agent_ids;
  std::optional<bool> assessed_no_loss;
  // the files of each agent that go into the project folder first
  std::optional<gui::StringListMap> promote_files;
};
constexpr auto kPlRemove = gui::arg_table(
    gui::arg("projectId", &PlRemove::project_id), gui::arg("lossyCount", &PlRemove::lossy_count),
    gui::arg("assessedAgentIds", &PlRemove::assessed_agent_ids),
    gui::arg("assessedNoLoss", &PlRemove::assessed_no_loss), gui::arg("promoteFiles", &PlRemove::promote_files));

boost::asio::awaitable<void> pl_project_remove(api::App& app, api::Invocation& invocation) {
  static constexpr std::string_view kCmd = "project_remove";
  auto a = gui::command_args(kCmd, invocation, kPlRemove);
  if (!a) co_return;
  std::optional<std::uint64_t> lossy_count;
  if (a->lossy_count) lossy_count = static_cast<std::uint64_t>(*a->lossy_count);
  removal::Assessed assessed;
  assessed.agent_ids = std::move(a->assessed_agent_ids);
  assessed.no_loss = a->assessed_no_loss.value_or(false);
  removal::PromoteFiles promote;
  if (a->promote_files) promote = std::move(*a->promote_files);
  auto job = [&app, project_id = std::move(a->project_id), lossy_count, assessed = std::move(assessed),
              promote = std::move(promote)] {
    const auto state = gui::job_state(app, kCmd);
    auto store = store::Store::for_app(*state, state->store());
    if (!store) return Answer::error(store.error().text());
    thread_gate::AppThreadHost host(*state);
    auto removed = removal::project_remove_in(host, *state, *store, project_id, lossy_count, assessed, promote);
    if (!removed) return Answer::error(std::move(removed.error()));
    stray_agents::end_unlisted_agent_processes_later(*state);
    return Answer::null();
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

const gui::CommandRow kProjectLifecycleRows[] = {
    {"project_merge_into", gui::ArmKind::async, nullptr, &pl_project_merge_into},
    {"project_remove", gui::ArmKind::async, nullptr, &pl_project_remove},
};

}  // namespace

std::span<const gui::CommandRow> project_lifecycle_rows() { return kProjectLifecycleRows; }

}  // namespace commands
