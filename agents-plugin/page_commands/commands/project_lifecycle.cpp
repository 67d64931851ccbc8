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

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/agents/removal/removal.hpp"
#include "agents-plugin/agents/thread_gate/app_thread_host.hpp"
#include "agents-plugin/page_commands/commands/rows.hpp"
#include "agents-plugin/page_commands/gui/args.hpp"
#include "agents-plugin/workspace_store/project_merge/merge.hpp"
#include "agents-plugin/workspace_store/store/store.hpp"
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

boost::asio::awaitable<void> pl_project_remove(api::App& app, api::Invocation& invocation) {
  static constexpr std::string_view kCmd = "project_remove";
  std::string project_id;
  std::optional<std::uint64_t> lossy_count;
  removal::Assessed assessed;
  removal::PromoteFiles promote;
  {
    const gui::Args args(invocation);
    auto id = gui::command_arg_string(kCmd, "projectId", args);
    if (!id) {
      invocation.resolver.error(std::move(id.error()));
      co_return;
    }
    // a count the page sends, only logged; at most 2^64 - 1 by the reader
    auto lossy = gui::command_arg_opt_u128(kCmd, "lossyCount", args);
    if (!lossy) {
      invocation.resolver.error(std::move(lossy.error()));
      co_return;
    }
    // the agents the person's question named, and whether it showed no loss
    auto assessed_ids = gui::command_arg_opt_string_list(kCmd, "assessedAgentIds", args);
    if (!assessed_ids) {
      invocation.resolver.error(std::move(assessed_ids.error()));
      co_return;
    }
    auto no_loss = gui::command_arg_opt_bool(kCmd, "assessedNoLoss", args);
    if (!no_loss) {
      invocation.resolver.error(std::move(no_loss.error()));
      co_return;
    }
    // the files of each agent that go into the project folder first
    auto files = gui::command_arg_opt_string_list_map(kCmd, "promoteFiles", args);
    if (!files) {
      invocation.resolver.error(std::move(files.error()));
      co_return;
    }
    if (*files) promote = std::move(**files);
    project_id = std::move(*id);
    if (*lossy) lossy_count = static_cast<std::uint64_t>(**lossy);
    assessed.agent_ids = std::move(*assessed_ids);
    assessed.no_loss = no_loss->value_or(false);
  }
  auto job = [&app, project_id = std::move(project_id), lossy_count, assessed = std::move(assessed),
              promote = std::move(promote)] {
    const auto state = gui::job_state(app, kCmd);
    auto store = store::Store::for_app(*state, state->store());
    if (!store) return Answer::error(store.error().text());
    thread_gate::AppThreadHost host(*state);
    auto removed = removal::project_remove_in(host, *state, *store, project_id, lossy_count, assessed, promote);
    if (!removed) return Answer::error(std::move(removed.error()));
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
