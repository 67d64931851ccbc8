// The orphan clone and cache commands: the listing of the clone folders the
// start-up maintenance found with no agent owning them, what deleting one
// would lose, its deletion, and the deletion of the build caches inside one
// local agent's clone.
//
// The listing answers on the invoking thread from the list and the
// workspace. The other three do all their work (git, tmux, deletions, guard
// waits) in one blocking job; the orphan list's and the workspace's mutexes
// are held for look-ups and the list edit only, and the agent's clone guard
// only around the eviction. An orphan is looked up by its listed text, byte
// for byte, and is never deleted outside ~/.vantory/projects nor while it is
// a live agent's clone. Its deletion first ends the processes its question
// named and refuses while any other works in it; then, when the question
// showed no loss, it looks again and refuses what was written since.
#include <algorithm>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/close_assessment/agent_close.hpp"
#include "agents-plugin/agents/hosts/host_links/registries.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/agents/state/thread_gate/thread_host.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/sides/close_verdict/close_assessment.hpp"
#include "agents-plugin/clones/sides/close_verdict/close_verdict.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"
#include "agents-plugin/clones/removal/folder_holders/local.hpp"
#include "agents-plugin/clones/sides/remote_seed/seed.hpp"
#include "agents-plugin/history_and_disk/disk/store.hpp"
#include "agents-plugin/history_and_disk/gc/gc.hpp"
#include "agents-plugin/history_and_disk/gc/orphan_clone.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/agent_state.hpp"
#include "agents-plugin/page_commands/content/commands/holder_args.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"
#include "runtime/blocking.hpp"

namespace commands {

namespace {

namespace fs = std::filesystem;
namespace clone = agents::clone;
using gui::Answer;

constexpr std::string_view kNotFound = "orphan clone not found";
constexpr std::string_view kTerminalOpen =
    "This agent's terminal is open, so its caches are protected. They're reclaimed automatically once it's been "
    "idle 3 days.";

bool oc_same_path(std::string_view a, std::string_view b) { return kit::same_path_as_written(a, b); }

// Whether `path` lies strictly inside `root`, both absolute and every name
// past the root a plain one, compared as written: no link resolved. A
// relative path would be ended and deleted against the working folder.
bool oc_strictly_inside(std::string_view path, const fs::path& root) {
  const auto below = kit::plain_names_below(path, root.native());
  return below && !below->empty();
}

// Whether `path` is listed, compared byte for byte with each listed text (a
// listed path that is not valid UTF-8 matches nothing).
bool oc_listed(agents_plugin::AppState& state, std::string_view path) {
  std::lock_guard lock(state.orphan_clones_mutex);
  return std::any_of(state.orphan_clones.begin(), state.orphan_clones.end(),
                     [&](const std::string& listed) { return kit::valid_utf8(listed) && listed == path; });
}

bool oc_live(agents_plugin::AppState& state, std::string_view path) {
  const std::vector<fs::path> live = host_links::live_local_clone_paths(state);
  return std::any_of(live.begin(), live.end(), [&](const fs::path& p) { return oc_same_path(p.native(), path); });
}

// ---- orphan_clones_list ------------------------------------------------------------

void oc_orphan_clones_list(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  std::vector<std::string> listed;
  {
    std::lock_guard lock(state->orphan_clones_mutex);
    listed = state->orphan_clones;
  }
  host_links::AppLiveClones live;
  boost::json::array out;
  for (const std::string& path : seed_plans::scan_orphan_clones_suppressing_live(*state, live, listed)) {
    const gc::OrphanCloneWire wire = gc::OrphanCloneWire::from(gc::OrphanClone{path});
    out.push_back(boost::json::object{{"path", wire.path}, {"name", wire.name}});
  }
  invocation.resolver.json(boost::json::serialize(out));
}

// ---- orphan_close_assessment ---------------------------------------------------------

// What deleting the orphan would lose, its processes aside. No project owns
// it: every file git does not carry is lost with it.
clone::CloseAssessment oc_loss(const std::string& path) {
  const clone::CloseVerdict verdict = clone::assess_close_verdict(path, std::nullopt, {});
  clone::CloseAssessment assessment = clone::CloseAssessment::from(verdict.close_case);
  assessment.could_not_verify = verdict.could_not_verify;
  close_assessment::AgentFacts facts;
  facts.clone = fs::path(path);
  close_assessment::add_clone_only_files(assessment, facts, std::nullopt, {});
  return assessment;
}

Answer oc_assess(agents_plugin::AppState& state, const std::string& path) {
  if (!oc_listed(state, path)) return Answer::error(std::string(kNotFound));
  const std::vector<fs::path> live = host_links::live_local_clone_paths(state);
  if (seed_plans::scan_orphan_clones_suppressing_live(live, {path}).empty())  // logs orphan_suppressed_live
    return Answer::error(std::string(kNotFound));
  clone::CloseAssessment assessment = oc_loss(path);
  close_assessment::add_clone_processes(assessment, path);
  std::string out;
  assessment.to_json(out);
  return Answer::json(std::move(out));
}

// ---- orphan_clone_remove -----------------------------------------------------------------

// What the person was shown before asking for the deletion.
struct OcRemoveArgs {
  std::string path;
  // the question showed no loss: the deletion looks again once nothing works in it
  std::optional<bool> assessed_no_loss;
  // the processes the question said the deletion ends
  std::vector<folder_holders::HolderId> processes;
};

// The `processes` argument; none sent is none named.
gui::Arg<std::vector<folder_holders::HolderId>> oc_processes_arg(std::string_view command, std::string_view key,
                                                                 const gui::Args& args) {
  if (!args.raw_body() && args.find(key) == nullptr) return std::vector<folder_holders::HolderId>{};
  return holders_arg(command, key, args);
}

constexpr auto kOcRemove = gui::arg_table(gui::arg("path", &OcRemoveArgs::path),
                                          gui::arg("assessedNoLoss", &OcRemoveArgs::assessed_no_loss),
                                          gui::arg("processes", &OcRemoveArgs::processes, &oc_processes_arg));

// Ends the processes the question named, as the removal dialog's Stop does;
// refused while anything still works in the folder: "folderInUse" (one the
// question did not name, or one that outlived its stop) or
// "folderScanIncomplete".
std::expected<void, std::string> oc_end_processes(const std::string& path,
                                                  const std::vector<folder_holders::HolderId>& named) {
  const cleanup::Footprint footprint = ::local_target_key(path);
  const folder_holders::HolderWorld world = close_assessment::clone_process_world();
  const std::string label = fs::path(path).filename().string();
  using Holders = std::vector<folder_holders::FolderHolder>;
  // the stop's own look after its grace is the first one
  std::optional<Holders> stopped_left;
  if (!named.empty()) {
    auto stopped = folder_holders::stop_local(footprint, label, named, world);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    stopped_left = std::move(stopped->remaining);
  }
  const auto left = thread_gate::look_settled(
      [&]() -> std::expected<Holders, std::string> {
        if (stopped_left) return *std::exchange(stopped_left, std::nullopt);
        return folder_holders::list_local(footprint, world);
      },
      [](const Holders& holders) { return !holders.empty(); });
  if (!left) return std::unexpected(left.error());
  if (left->empty()) return {};
  applog::warn("orphan_clone_remove", fmt::format("refused path={} reason=folderInUse count={}", enginelog::value(path),
                                                  left->size()));
  return std::unexpected(std::string("folderInUse"));
}

Answer oc_remove(agents_plugin::AppState& state, const OcRemoveArgs& a) {
  const std::string& path = a.path;
  if (!oc_listed(state, path)) return Answer::error(std::string(kNotFound));
  auto projects = clone::projects_dir();
  if (!projects) return Answer::error(std::move(projects.error()));
  if (!oc_strictly_inside(path, *projects)) return Answer::error(std::string(kNotFound));
  const std::string logged = enginelog::value(path);
  if (oc_live(state, path)) {
    applog::warn("orphan_suppressed_live", "path=" + logged + " (refused delete: now a live agent's clone)");
    return Answer::error(std::string(kNotFound));
  }
  if (auto ended = oc_end_processes(path, a.processes); !ended) return Answer::error(std::move(ended.error()));
  // Nothing works in it any more: what was written since the person was told
  // nothing would be lost keeps it.
  if (a.assessed_no_loss.value_or(false) && close_assessment::assessment_loses_work(oc_loss(path), {})) {
    applog::warn("orphan_clone_remove", "refused path=" + logged + " reason=workChanged");
    return Answer::error("workChanged");
  }
  if (auto removed = clone::remove_clone(path); !removed) {
    applog::error("orphan_clone_remove", "failed path=" + logged + " err=" + enginelog::value(removed.error().text()));
    return Answer::error("failed to remove orphan clone");
  }
  // the project's clone folder goes once empty; the clone root itself stays
  const fs::path parent = fs::path(path).parent_path();
  if (oc_strictly_inside(parent.native(), *projects)) (void)clone::remove_clone_parent_if_empty(parent);
  {
    std::lock_guard lock(state.orphan_clones_mutex);
    std::erase_if(state.orphan_clones, [&](const std::string& listed) { return oc_same_path(listed, path); });
  }
  applog::info("orphan_clone_removed", "path=" + logged);
  return Answer::null();
}

// ---- agent_reclaim_caches ----------------------------------------------------------------

Answer oc_reclaim(agents_plugin::AppState& state, const std::string& agent_id) {
  std::optional<fs::path> clone_path;
  std::string session;
  {
    auto ws = state.store().workspace.lock();
    const workspace::Agent* found = nullptr;
    for (const workspace::Project& project : ws->projects) {
      for (const workspace::Agent& agent : project.agents) {
        if (agent.id != agent_id) continue;
        found = &agent;
        session = workspace::session_name(project.id, agent.id);
        break;
      }
      if (found) break;
    }
    if (!found) return Answer::error("agent not found");
    if (found->host_id || found->in_place || !found->clone_path)
      return Answer::error("no local build caches to reclaim for this agent");
    clone_path = fs::path(*found->clone_path);
  }
  // a listing that fails counts as no session: the terminal is closed
  const auto listed = tmux::list_sessions_with_state(transport::Transport::local());
  if (listed && tmux::session_attached(*listed, session)) return Answer::error(std::string(kTerminalOpen));
  gc::Eviction eviction;
  {
    const std::shared_ptr<thread_gate::Guard> guard = thread_gate::clone_guard_for(state.gates, agent_id);
    std::lock_guard held(*guard);
    eviction = gc::evict_clone_caches(*clone_path);
  }
  if (const auto store = state.app_state<disk::DiskSnapshotStore>()) store->remove(agent_id);
  const std::string logged = enginelog::value(agent_id);
  if (auto sent = state.emit("disk:usage-updated", "null"); !sent)
    applog::warn("agent_reclaim_caches", "failed to emit event agent=" + logged + ": " + enginelog::value(sent.error()));
  applog::info("agent_reclaim_caches",
               fmt::format("agent={} dirs={} est_bytes={}", logged, eviction.dirs.size(), eviction.est_bytes));
  boost::json::array dirs;
  for (const std::string& dir : eviction.dirs) dirs.emplace_back(kit::lossy_utf8(dir));
  return Answer::json(boost::json::serialize(
      boost::json::object{{"dirs", std::move(dirs)}, {"estBytes", eviction.est_bytes}}));
}

// Reads the one text argument `key`, then runs `work` with the state and it
// as one blocking job and answers with its result.
template <Answer (*work)(agents_plugin::AppState&, const std::string&)>
boost::asio::awaitable<void> oc_run(api::App& app, api::Invocation& invocation, std::string_view command,
                                    std::string_view key) {
  auto text = gui::command_arg<std::string>(command, invocation, key);
  if (!text) co_return;
  auto job = [&app, command, text = std::move(*text)] { return work(*agents_plugin::job_state(app, command), text); };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

boost::asio::awaitable<void> oc_orphan_close_assessment(api::App& app, api::Invocation& invocation) {
  return oc_run<&oc_assess>(app, invocation, "orphan_close_assessment", "path");
}

boost::asio::awaitable<void> oc_orphan_clone_remove(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "orphan_clone_remove";
  auto a = gui::command_args(command, invocation, kOcRemove);
  if (!a) co_return;
  auto job = [&app, command, a = std::move(*a)] { return oc_remove(*agents_plugin::job_state(app, command), a); };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

boost::asio::awaitable<void> oc_agent_reclaim_caches(api::App& app, api::Invocation& invocation) {
  return oc_run<&oc_reclaim>(app, invocation, "agent_reclaim_caches", "agentId");
}

const gui::CommandRow kOrphanRows[] = {
    {"orphan_clones_list", gui::ArmKind::sync, &oc_orphan_clones_list, nullptr},
    {"orphan_close_assessment", gui::ArmKind::async, nullptr, &oc_orphan_close_assessment},
    {"orphan_clone_remove", gui::ArmKind::async, nullptr, &oc_orphan_clone_remove},
    {"agent_reclaim_caches", gui::ArmKind::async, nullptr, &oc_agent_reclaim_caches},
};

}  // namespace

std::span<const gui::CommandRow> orphan_rows() { return kOrphanRows; }

}  // namespace commands
