/*
 * Readies a project folder, and then an agent's clone, for a first launch. Seeding runs under the
 * caller's base mutex and turns a repository whose HEAD does not resolve into a checkout of
 * origin's branch: fetch, choose a branch, check its remote ref, check out. A failed fetch, branch
 * choice or checkout is logged and ends the seeding. The restore kick decides on the caller's
 * thread whether there is work; the copying goes to a detached thread that shares the state's two
 * claim sets.
 */
#include "agents-plugin/agents/creation/managed_base/managed_base.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/managed_base/restore_kick.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/bootstrap.hpp"
#include "agents-plugin/clones/seeding/deferred_folders/deferred.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

namespace managed_base {
namespace {

namespace fs = std::filesystem;
namespace clone = agents::clone;

// NoRun covers a failed spawn and a spent budget alike, since the capture gives no result for
// either; NonZero means git ran and refused.
enum class MbRun : std::uint8_t { Ok, NonZero, NoRun };

// git -C <folder> <args> through the capture runner within the base's budget.
MbRun mb_run(const fs::path& folder, const std::vector<std::string>& args, const subprocess::CaptureBudget& budget) {
  spawn_gate::Command command = clone::git_remote_command(folder, args);
  const auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run) return MbRun::NoRun;
  return run->status.success() ? MbRun::Ok : MbRun::NonZero;
}

std::string mb_trimmed(std::string text) {
  // For " main\n" the last kept character is at 4, so the cut at 5 leaves " main", and dropping
  // one leading character gives "main". Text of whitespace alone is erased whole here, and the
  // second search then has nothing to cut.
  const auto end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  const auto begin = text.find_first_not_of(" \t\r\n");
  text.erase(0, begin == std::string::npos ? text.size() : begin);
  return text;
}

// Origin's default branch, else the checked-out branch's name.
std::optional<std::string> mb_branch(const fs::path& folder) {
  if (auto branch = clone::origin_branch_ref(folder)) return branch;
  auto head = clone::git_stdout(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return std::nullopt;
  std::string name = mb_trimmed(std::move(*head));
  // Git prints the literal HEAD when no branch is checked out; taken as a name it would become the
  // reference origin/HEAD.
  if (name.empty() || name == "HEAD") return std::nullopt;
  return name;
}

void mb_materialize(agents_plugin::AppState& state, const fs::path& folder,
                    const std::vector<fs::path>& sibling_clone_paths) {
  if (!clone::has_git_dir(folder)) return;
  clone::adopt_origin_from_siblings(folder, sibling_clone_paths);
  if (!clone::has_git_dir(folder)) return;
  // A HEAD that resolves may have work standing on it, which the `checkout -B` below could
  // disturb. A freshly initialised repository fails this check and goes on.
  if (clone::git_ok(folder, {"rev-parse", "--verify", "HEAD"})) return;

  const std::string shown = enginelog::escaped(folder.native());
  const subprocess::CaptureBudget& budget = state.life_cycle.timings.base_git.network;
  const auto start = std::chrono::steady_clock::now();
  // The refspec is spelled out, so the remote-tracking refs are filled whatever the repository's
  // configuration says; the plus accepts rewritten branches. An origin without branches still
  // exits zero and is caught at the branch check.
  switch (mb_run(folder, {"fetch", "origin", "+refs/heads/*:refs/remotes/origin/*"}, budget)) {
    case MbRun::NoRun:
      applog::warn("base", "materialize skipped for " + shown + ": `git fetch` timed out or could not be spawned");
      return;
    case MbRun::NonZero:
      applog::warn("base", "materialize skipped for " + shown + ": `git fetch` exited non-zero (no remote or offline)");
      return;
    case MbRun::Ok: break;
  }
  (void)mb_run(folder, {"remote", "set-head", "origin", "--auto"}, budget);

  // Asked after the set-head attempt, whose result is ignored: if that failed, the name of the
  // checked-out branch can still serve.
  const auto branch = mb_branch(folder);
  if (!branch) {
    applog::warn("base", "materialize skipped for " + shown + ": no default branch resolved after fetch");
    return;
  }
  const std::string reference = "origin/" + *branch;
  // The name may come from the local HEAD, so origin need not have it: for `main`, origin/main
  // must resolve before the checkout relies on it.
  if (!clone::git_ok(folder, {"rev-parse", "--verify", reference})) {
    applog::warn("base", "materialize skipped for " + shown + ": " + enginelog::escaped(reference) + " missing after fetch");
    return;
  }
  // `-B` creates the branch or resets an existing one to the remote ref. `--no-overwrite-ignore`
  // makes git give up rather than overwrite an ignored file.
  if (!clone::git_ok(folder, {"checkout", "--no-overwrite-ignore", "-B", *branch, reference})) {
    applog::warn("base", "materialize failed for " + shown + ": `git checkout -B " + enginelog::escaped(*branch) + " " +
                             enginelog::escaped(reference) + "`");
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  applog::info("base_materialize", "project=" + enginelog::value(folder.native()) + " branch=" +
                                       enginelog::value(*branch) + " dur_ms=" + std::to_string(ms.count()));
}

}  // namespace

void seed_managed_base_if_needed(agents_plugin::AppState& state, const std::shared_ptr<std::mutex>& base_guard,
                                 bool managed_base, bool first_launch, const fs::path& project_folder,
                                 const std::vector<fs::path>& sibling_clone_paths) {
  // Tested before the lock, so a launch with nothing to seed does not wait for a base being
  // fetched.
  if (!managed_base || !first_launch || !base_guard) return;
  // A second launch waiting here finds HEAD resolved once the first has checked out, and returns
  // without a fetch.
  std::lock_guard lock(*base_guard);
  mb_materialize(state, project_folder, sibling_clone_paths);
}

std::expected<bool, std::string> maybe_kick_deferred_restore(agents_plugin::AppState& state, std::string_view agent_id,
                                                             const fs::path& project_folder, const fs::path& clone_dir,
                                                             const std::vector<fs::path>& sibling_clone_paths,
                                                             const std::vector<clone::SeededDir>& dirs,
                                                             bool dirs_valid) {
  // Filled by position, so the order must follow the struct's fields. Paths and key are copies,
  // because the detached thread may outlive the caller's arguments.
  DeferredRestoreKick kick{sibling_clone_paths, clone_dir, project_folder, {}, std::string(agent_id),
                           state.gates.restore_claims, state.gates.restore_pending, false,
                           state.life_cycle.timings.eager.restore};
  kick.plan = dirs_valid ? dirs : clone::resolve_deferred_dirs(project_folder, {});
  // The claim stands last, so the mark is set only when the other conditions already call for a
  // search. An agent already marked falls to the branch below with its empty plan. A valid but
  // empty `dirs` does not lead to a search.
  if (!dirs_valid && kick.plan.empty() && !sibling_clone_paths.empty() &&
      thread_gate::try_claim_restore(state.gates.restore_pending, agent_id)) {
    kick.resolve_here = true;
  } else if (!clone::any_deferred_dir_missing(kick.plan, clone_dir)) {
    return false;
  }
  try {
    // `mutable` lets the body move the captured kick into the call instead of copying it.
    std::thread([kick = std::move(kick)]() mutable { run_deferred_restore_kick(std::move(kick)); }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  // Says only that the thread was started; how the restore ends is not reported back.
  return true;
}

}  // namespace managed_base
