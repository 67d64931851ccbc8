/*
 * Turns the folder or id list the page sent into one answer: a repository check, a `git init`, a
 * project added or re-attached, or a new project order. Row handlers read the arguments and pass
 * them to a body; those whose body runs git wait for it on the blocking pool. Folder bodies begin
 * with one shared path check. Bodies that change the workspace hold the write guard from the lock
 * to the save and put the in-memory list back when the save is refused. Adding a new project
 * copies what it needs out of the guarded block and starts its background work afterwards.
 */
#include "agents-plugin/page_commands/content/commands/projects.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_checks/checks.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/seeding/clone_jobs/jobs.hpp"
#include "agents-plugin/engine_link/install_helpers/helpers.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/typed_path.hpp"
#include "runtime/blocking.hpp"

namespace commands {

namespace {

namespace fs = std::filesystem;

// Answers any refusal by kit::typed_path, so "rel" and "~other/x" get the same text.
constexpr std::string_view kNotAbsolute = "project path must be absolute";
using gui::Answer;

// Whether `path` (a directory) has no .git, can be listed and holds nothing
// but the entries a file manager leaves there (OS junk files); entries that
// cannot be read are skipped.
bool pc_fresh_folder(const std::string& path) {
  // A repository is never fresh, however empty the rest of the folder is. project_add_body must
  // therefore ask before it runs `git init`, or its own .git would make the answer false.
  if (agents::clone::has_git_dir(path)) return false;
  DIR* dir = ::opendir(path.c_str());
  // A folder that cannot be listed counts as not fresh, so it does not become a managed base.
  if (!dir) return false;
  bool fresh = true;
  // readdir failing midway ends the listing: what could not be read is skipped.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // readdir reports these two for ordinary folders; counted as content, they would make an empty
    // folder look used.
    if (name == "." || name == "..") continue;
    // One other name settles it: with .DS_Store and notes.txt the folder is not fresh, in
    // whichever order they come. The loop breaks instead of returning so that closedir still runs.
    if (!agents::clone::is_os_junk_file(name)) {
      fresh = false;
      break;
    }
  }
  ::closedir(dir);
  return fresh;
}

// The folder the page named: "~" or a leading "~/" is the home folder;
// anything else must be absolute, since a relative one would be taken against
// the program's working folder. Then the path check.
std::expected<std::string, std::string> pc_folder(std::string_view text) {
  // A HOME that does not start with '/' is treated like an unset one; joined to "~/x" it would
  // give a relative path again.
  const char* home = std::getenv("HOME");
  const auto formed = kit::typed_path(
      text, home != nullptr && home[0] == '/' ? std::optional<std::filesystem::path>(home) : std::nullopt, std::nullopt);
  if (!formed) return std::unexpected(std::string(kNotAbsolute));
  std::string path = formed->native();
  // A value here is the refusal's text, for instance for a missing folder or a plain file. Callers
  // can take the returned path as a directory that existed at this moment.
  if (auto invalid = workspace::validate_path(path)) return std::unexpected(std::move(*invalid));
  return path;
}

// Whether a metadata query on `path` (links followed) succeeds.
bool pc_exists(const std::string& path) {
  struct stat st {};
  // Any failure gives false, a dangling link included, and pc_moved_project reads that as a
  // missing folder.
  return ::stat(path.c_str(), &st) == 0;
}

// Whole seconds since the Unix epoch; a clock set before it gives 0, so created_at is not
// negative.
std::int64_t pc_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// Draws ids until one is used by no project in the list. Call it with the store's write guard
// held, or another add could store the same id before this one is inserted.
std::string pc_fresh_project_id(const std::vector<workspace::Project>& projects) {
  for (;;) {
    std::string id = uuid_v4();
    const bool used =
        std::any_of(projects.begin(), projects.end(), [&](const workspace::Project& p) { return p.id == id; });
    if (!used) return id;
  }
}

// The first project whose folder went missing and whose stored identity
// describes the folder `found` was taken from.
workspace::Project* pc_moved_project(std::vector<workspace::Project>& projects,
                                     const workspace::ProjectIdentity& found) {
  for (auto& p : projects) {
    // The path test tells a move from a second way to the same folder: while the old path still
    // exists, the project keeps it and the added folder becomes a new project. A project stored
    // without an identity cannot be recognised.
    if (!p.identity || pc_exists(p.path)) continue;
    // The pointer leads into the caller's vector and is valid until that vector is reassigned or
    // grows.
    if (project_identity::match_identity(*p.identity, found)) return &p;
  }
  return nullptr;
}

// What project_add hands to the clone work once the store is released.
struct PcEagerStart {
  // `project_folder` is what the base refresh works on, `clone_dir` is where the agent's clone
  // goes.
  agent_creation::EagerCloneTarget target;
  std::string project_name;
  std::string project_id;
  std::string agent_id;
  bool managed_base = false;
};

// Claims a spare, starts the eager clone, then starts the base refresh. By now the project is
// saved, so a start that fails is logged and does not change the answer.
void pc_start_clone_work(agents_plugin::AppState& state, PcEagerStart start) {
  const bool claimed =
      agent_creation::try_claim_spare(state, start.project_name, start.project_id, start.target.clone_dir);
  if (claimed) {
    // Both marks are set before the clone's thread is started, so that thread cannot finish ahead
    // of them.
    thread_gate::mark_eager_clone_pending(state.gates.pending_spare_reset, start.agent_id);
    thread_gate::mark_eager_clone_pending(state.gates.spare_attach, start.agent_id);
  }
  // An error here means the clone was not started. How the copy itself ends is not seen here,
  // since it runs on a thread of its own.
  auto started = agent_creation::spawn_eager_clone(state, start.project_id, start.project_name, start.agent_id,
                                                   start.target.project_folder, start.target.clone_dir, {},
                                                   start.managed_base, claimed);
  if (!started) {
    // The project is saved: its agent's clone is made again at its first launch.
    applog::warn("project_add.eager_clone_failed", "project_id=" + enginelog::value(start.project_id) +
                                                       " agent=" + enginelog::value(start.agent_id) +
                                                       " err=" + enginelog::value(started.error()));
  }
  // Runs even when the clone could not be started: it concerns the project's folder, not the
  // agent's clone.
  if (!agents::clone::spawn_base_refresh(start.target.project_folder)) {
    applog::warn("project_add.base_refresh_failed", "project_id=" + enginelog::value(start.project_id));
  }
}

// ---- handlers --------------------------------------------------------------------

void pc_path_is_git_repo(api::App& app, api::Invocation& invocation) {
  // This name appears in the text of an argument error, so it must stay equal to the name in the
  // row table.
  constexpr std::string_view command = "path_is_git_repo";
  // When the state or an argument is missing, the helper has already answered the invocation.
  // Returning without a delivery keeps it at one answer.
  if (!gui::command_state(app, invocation)) return;
  auto path = gui::command_arg<std::string>(command, invocation, "path");
  if (!path) return;
  path_is_git_repo_body(*path).deliver(invocation.resolver);
}

boost::asio::awaitable<void> pc_git_init(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "git_init";
  if (!gui::command_state(app, invocation)) co_return;
  auto path = gui::command_arg<std::string>(command, invocation, "path");
  if (!path) co_return;
  // The job owns its path, so it does not depend on the request's text while it runs on a pool
  // thread.
  auto job = [path = std::move(*path)] { return git_init_body(path); };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

boost::asio::awaitable<void> pc_project_add(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "project_add";
  auto state = gui::command_state(app, invocation);
  if (!state) co_return;
  auto path = gui::command_arg<std::string>(command, invocation, "path");
  if (!path) co_return;
  // `app` is captured by reference and must outlive the job. No budget is passed, so the walk for
  // root commits gets the default one.
  auto job = [&app, state, path = std::move(*path)] { return project_add_body(app, *state, path); };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

void pc_project_reorder(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "project_reorder";
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  // One element that is not a string refuses the whole list: ["b",1] moves nothing.
  auto ordered_ids = gui::command_arg<std::vector<std::string>>(command, invocation, "orderedIds");
  if (!ordered_ids) return;
  project_reorder_body(*state, *ordered_ids).deliver(invocation.resolver);
}

// A sync row fills the first handler slot and an async row the second, with null in the other. The
// rows that run git are async. The table has static storage because project_rows hands out a view
// of it.
constexpr gui::CommandRow kProjectRows[] = {
    {"path_is_git_repo", gui::ArmKind::sync, pc_path_is_git_repo, nullptr},
    {"git_init", gui::ArmKind::async, nullptr, &pc_git_init},
    {"project_add", gui::ArmKind::async, nullptr, &pc_project_add},
    {"project_reorder", gui::ArmKind::sync, pc_project_reorder, nullptr},
};

}  // namespace

Answer path_is_git_repo_body(std::string_view text) {
  auto path = pc_folder(text);
  if (!path) return Answer::error(std::move(path.error()));
  // A .git file, as in a linked worktree, counts like a .git folder; a dangling .git link does
  // not.
  return Answer::json(agents::clone::has_git_dir(*path) ? "true" : "false");
}

Answer git_init_body(std::string_view text) {
  auto path = pc_folder(text);
  if (!path) return Answer::error(std::move(path.error()));
  // In a folder that already has a repository git reinitialises it and succeeds, so the answer is
  // null there too.
  if (agents::clone::git_ok(*path, {"init"})) return Answer::null();
  applog::warn("git init failed for project path", "");
  return Answer::error("git init failed");
}

// Gathers facts about the folder without the lock, then re-attaches or inserts and saves under it,
// then starts background work without it. A re-attached project returns from inside the guarded
// block, so its agents get no new clone, timeline or seed plan.
Answer project_add_body(api::App& app, agents_plugin::AppState& state, std::string_view path_text,
                        std::chrono::milliseconds root_commit_budget) {
  auto folder = pc_folder(path_text);
  if (!folder) return Answer::error(std::move(folder.error()));
  const std::string path = std::move(*folder);

  // The folder, its repository and its identity, before the store is locked.
  bool fresh = pc_fresh_folder(path);
  // An existing repository is left as it is. A failed init does not refuse the folder: the project
  // is added without a managed base and its agent works in place.
  if (!agents::clone::has_git_dir(path) && !agents::clone::git_ok(path, {"init"})) {
    applog::warn("git init failed for project path; adding folder in-place", "");
    fresh = false;
  }
  // Empty folder and init done: true. Folder with notes.txt, folder with a repository, or empty
  // folder whose init failed: false.
  const bool managed_base = fresh;
  std::string name = workspace::folder_display_name(path);
  // Without an identity the add goes on, but the saved project cannot be re-attached after a later
  // move.
  std::optional<workspace::ProjectIdentity> identity = project_identity::capture_stat(path);
  if (identity) {
    // A history too long to walk in time leaves the identity without its root
    // commits: a moved folder is then known again by its inode and device or
    // birth time alone.
    auto walk = project_identity::root_commit_within(path, root_commit_budget);
    // A timeout and a history without commits both leave the root commit empty; only the timeout
    // is logged.
    if (walk.timed_out) {
      applog::warn("project_add.root_commit_timed_out", fmt::format("budget_ms={}", root_commit_budget.count()));
    }
    identity->root_commit = std::move(walk.root_commit);
  }

  // These carry results out of the guarded block; nothing after it may touch the workspace.
  // `eager` stays empty when the agent has no clone to make.
  std::optional<PcEagerStart> eager;
  std::string answer;
  std::string agent_id;
  std::string project_id;
  {
    // Held until the block ends, so search, new ids, insert and save are one step: of two adds at
    // once the second sees the first one's project, and both are kept.
    auto guard = store::lock_for_write(state.store(), state);
    if (!guard) return Answer::error(guard.error().text());
    workspace::Workspace& ws = guard->workspace();

    if (workspace::Project* moved = identity ? pc_moved_project(ws.projects, *identity) : nullptr) {
      applog::info("project.reclaimed", fmt::format("project_id={} agents={}", moved->id, moved->agents.size()));
      // The in-memory workspace holds only what was saved.
      std::vector<workspace::Project> before = ws.projects;
      workspace::repoint_project(*moved, path, identity);
      // Rendered while `moved` still points into the list; putting `before` back ends that. A
      // rendering error travels in `written` and is answered after the save.
      auto written = gui::project_record_to_json(*moved);
      // Looks at every project's folder again, so flags of other projects can change too. That is
      // why `before` holds the whole list and not just this project.
      workspace::mark_availability(ws);
      if (auto saved = store::save(*guard); !saved) {
        ws.projects = std::move(before);
        return Answer::error(saved.error().text());
      }
      return Answer::written(std::move(written));
    }

    project_id = pc_fresh_project_id(ws.projects);
    const workspace::AgentDefaults defaults = ws.settings;
    // A folder without .git gives an in-place agent with no clone path, so the init above must
    // come first.
    workspace::Agent agent = agent_creation::new_agent_record(path, {}, defaults, workspace::AgentKind::claude,
                                                              std::nullopt, std::nullopt, std::nullopt);
    // Drawn against the agents of all projects, and set before the clone path is worked out from
    // the record.
    agent.id = workspace::fresh_agent_id(ws.projects);
    agent_id = agent.id;
    auto target = agent_creation::eager_clone_path(name, project_id, path, agent);

    workspace::Project project;
    project.id = project_id;
    project.name = name;
    project.path = path;
    project.agents.push_back(std::move(agent));
    project.created_at = pc_now_seconds();
    project.available = true;
    project.baseline_globs = workspace::default_baseline_globs();
    project.managed_base = managed_base;
    project.identity = std::move(identity);
    // Rendered before the insert, so a record that cannot be written as JSON is refused with the
    // workspace untouched.
    auto written = gui::project_record_to_json(project);
    if (!written) return Answer::error(std::move(written.error()));
    answer = std::move(*written);
    // The newest project comes first; the undo below relies on finding it at the front.
    ws.projects.insert(ws.projects.begin(), std::move(project));
    if (auto saved = store::save(*guard); !saved) {
      ws.projects.erase(ws.projects.begin());
      return Answer::error(saved.error().text());
    }
    // Set after the save, so a refused one starts no clone. The ids are copied because the
    // timeline and the seed plan still need them.
    if (target) eager = PcEagerStart{std::move(*target), std::move(name), project_id, agent_id, managed_base};
  }

  if (eager) pc_start_clone_work(state, std::move(*eager));
  // Starts for an in-place agent too; `false` marks the timeline as not remote.
  spawn_timeline::begin_spawn_timeline(state, agent_id, false);
  if (auto refreshed = seed_plans::refresh_seed_plan_in_background(app, state, project_id); !refreshed) {
    // The plan is made again when a host asks for it.
    applog::warn("project_add.seed_plan_refresh_failed",
                 "project_id=" + enginelog::value(project_id) + " err=" + enginelog::value(refreshed.error()));
  }
  return Answer::json(std::move(answer));
}

// Listed projects come first, in list order; the others follow in their old order. The list is a
// wish, not the new content: an unknown id is ignored and a missing one loses no project. For
// projects a, b, c and the list c, zz, a, c the places are c=0, zz=1, a=2 and b last, giving c, a,
// b.
Answer project_reorder_body(agents_plugin::AppState& state, const std::vector<std::string>& ordered_ids) {
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  std::vector<workspace::Project>& projects = guard->workspace().projects;

  // The keys are views into `ordered_ids`, which outlives the map.
  std::unordered_map<std::string_view, std::size_t> position;
  // try_emplace keeps the first place of a repeated id.
  for (std::size_t i = 0; i < ordered_ids.size(); ++i) position.try_emplace(ordered_ids[i], i);
  const auto key = [&](const workspace::Project& p) {
    const auto it = position.find(p.id);
    // Unlisted projects share the largest key, and the stable sort keeps them in their old order.
    return it == position.end() ? std::numeric_limits<std::size_t>::max() : it->second;
  };
  // The new list as places in the old one, so a refused save can put it back.
  std::vector<std::size_t> from(projects.size());
  // Places are sorted instead of projects because the comparison reads the ids: no project may be
  // moved out until the sort is done.
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = i;
  std::stable_sort(from.begin(), from.end(),
                   [&](std::size_t a, std::size_t b) { return key(projects[a]) < key(projects[b]); });
  std::vector<workspace::Project> sorted;
  sorted.reserve(projects.size());
  for (std::size_t i : from) sorted.push_back(std::move(projects[i]));
  projects = std::move(sorted);

  // Saves even when the order came out unchanged.
  if (auto saved = store::save(*guard); !saved) {
    // Undo by places: a, b, c sorted to c, a, b has from = {2, 0, 1}, so c goes back to 2, a to 0
    // and b to 1.
    std::vector<workspace::Project> back(projects.size());
    for (std::size_t i = 0; i < from.size(); ++i) back[from[i]] = std::move(projects[i]);
    projects = std::move(back);
    return Answer::error(saved.error().text());
  }
  return Answer::null();
}

std::span<const gui::CommandRow> project_rows() { return kProjectRows; }

}  // namespace commands
