// project_sync_to_origin: the project's own folder brought onto its origin's
// default branch, and the report of what stood in the way.
//
// The whole command runs as one job on the blocking pool: the look-up, the
// wait for the project's base guard, the git work and the wait for the
// store's write guard; the runtime only awaits it. The base guard (the one
// clone preparation and eager cloning of the project take) is held from
// before the git work until the answer, so no clone is copied from a
// half-updated folder and two syncs of one project run one after the other.
// The write guard is taken only after git is done, so the project is looked
// up again under it. A successful sync clears the project's mark that its
// base is behind origin; every other report is saved unchanged.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/close_assessment/sync_outcome.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/clones/bootstrap/project_sync/sync.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "runtime/blocking.hpp"

namespace commands {

namespace {

using gui::Answer;
namespace clone = agents::clone;

constexpr std::string_view kSyncToOrigin = "project_sync_to_origin";

struct SyncArgs {
  std::string project_id;
  clone::SyncRequest request;
};

// The project's folder as the in-memory workspace holds it now.
std::optional<std::string> st_project_path(agents_plugin::AppState& state, std::string_view project_id) {
  const auto memory = state.store().workspace.lock();
  const workspace::Project* project = workspace::find_project(std::span<const workspace::Project>(memory->projects),
                                                              project_id);
  if (!project) return std::nullopt;
  return project->path;
}

Answer st_sync(agents_plugin::AppState& state, const SyncArgs& args) {
  const std::optional<std::string> path = st_project_path(state, args.project_id);
  if (!path) return Answer::error("project not found");

  const auto base_guard = thread_gate::base_guard_for(state.gates, args.project_id);
  const std::lock_guard base(*base_guard);
  clone::SyncOutcome outcome = clone::sync_to_origin(*path, args.request);
  if (const auto* other = std::get_if<clone::SyncOutcome::OtherWorktree>(&outcome.outcome))
    return Answer::error("the default branch is checked out in another git worktree (" + other->path +
                         ") \u2014 sync from that worktree instead");
  if (const auto* failed = std::get_if<clone::SyncOutcome::Failed>(&outcome.outcome))
    return Answer::error(failed->text);

  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  workspace::Project* project = workspace::find_project(std::span(guard->workspace().projects), args.project_id);
  if (!project) return Answer::error("project not found");
  const bool behind_before = project->base_behind_origin;
  const close_assessment::ProjectSyncOutcome report = close_assessment::apply_sync_outcome(*project, std::move(outcome));
  // Saved whatever the report, changed or not.
  if (auto saved = store::save(*guard); !saved) {
    // The in-memory record holds only what was saved.
    project->base_behind_origin = behind_before;
    return Answer::error(saved.error().text());
  }
  std::string out;
  out.reserve(128);
  report.to_json(out);
  return Answer::json(std::move(out));
}

struct StSyncRead {
  std::string project_id;
  std::vector<std::string> discard_commits;
  std::vector<std::string> overwrite_files;
};
constexpr auto kStSync = gui::arg_table(gui::arg("projectId", &StSyncRead::project_id),
                                        gui::arg("discardCommits", &StSyncRead::discard_commits),
                                        gui::arg("overwriteFiles", &StSyncRead::overwrite_files));

boost::asio::awaitable<void> st_project_sync_to_origin(api::App& app, api::Invocation& invocation) {
  auto a = gui::command_args(kSyncToOrigin, invocation, kStSync);
  if (!a) co_return;
  SyncArgs sync{std::move(a->project_id), {std::move(a->discard_commits), std::move(a->overwrite_files)}};
  // A throw (the state missing included) is answered by the frame as the job's failure to join.
  auto job = [&app, sync = std::move(sync)] {
    const auto state = gui::job_state(app, kSyncToOrigin);
    return st_sync(*state, sync);
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

const gui::CommandRow kSyncRows[] = {
    {kSyncToOrigin, gui::ArmKind::async, nullptr, &st_project_sync_to_origin},
};

}  // namespace

std::span<const gui::CommandRow> sync_rows() { return kSyncRows; }

}  // namespace commands
