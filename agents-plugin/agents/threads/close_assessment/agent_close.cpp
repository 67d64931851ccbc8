/*
 * Judges what would be lost if an agent's clone were deleted. assess_agent leads the work:
 * assess_agent_close finds the case from the git state, on this machine directly or on a host
 * through one shell script whose tagged output read_probe_output turns into a verdict, and then
 * the files found only in the clone and the processes running in it are added.
 * assessment_loses_work reduces the finished assessment to yes or no. Doubt goes one way: a failed
 * probe, an unreadable clone or a passed deadline gives "onlyLocal" with could_not_verify set.
 * In-place agents and agents without a clone count as landed.
 */
#include "agents-plugin/agents/threads/close_assessment/agent_close.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <set>
#include <utility>

#include "agents-plugin/agents/threads/close_assessment/gather.hpp"
#include "agents-plugin/agents/threads/close_assessment/remote_processes.hpp"
#include "agents-plugin/agents/threads/close_assessment/trim.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/sides/baseline/baseline_capture.hpp"
#include "agents-plugin/clones/sides/close_verdict/close_verdict.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/sides/promote_candidates/promote.hpp"
#include "agents-plugin/clones/sides/clone_sides/sides.hpp"
#include "agents-plugin/clones/removal/folder_holders/local.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/pane_processes.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "kit/capture.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "kit/io_error.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace close_assessment {

namespace clone = agents::clone;

namespace {

// Thirty minutes as the upper limit for a remote probe. A caller's deadline can shorten it but not
// extend it: with 40 seconds left the probe gets 40 seconds, with two hours left it gets 1800
// seconds.
constexpr std::chrono::seconds kProbeBudget{1800};
// 64 MiB for standard output, which carries a line for each changed file, against 64 KiB for error
// text.
constexpr std::size_t kStdoutCap = 64 * 1024 * 1024;
constexpr std::size_t kStderrCap = 64 * 1024;

AgentCloseVerdict landed() { return AgentCloseVerdict{{}, clone::CloseCase{clone::CloseCase::Landed{}}, false, {}}; }

void probe_failed(std::string_view host_id, std::string_view err) {
  applog::warn("close_assessment:", fmt::format("remote git-state probe failed host_id={} err={} — failing closed to "
                                                "the delete-forever ceremony",
                                                host_id, err));
}

// Runs the git probe on the host and reads its answer. Each way of not getting output, whether no
// transport, no time left or a failed run, logs its reason and returns the fail-closed verdict, so
// the caller has no separate error to handle.
AgentCloseVerdict remote_verdict(std::string_view clone_path, const transport::HostConn& host,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 const ProbeTransport& probe) {
  // The callback may be unset, and calling an empty std::function throws; an unset one is treated
  // like a host without a transport.
  std::optional<spawn_gate::Command> command = probe.command ? probe.command(host) : std::nullopt;
  if (!command) {
    probe_failed(host.id, "remote seed requires an SSH transport");
    return fail_closed_verdict();
  }
  std::chrono::milliseconds budget = kProbeBudget;
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      probe_failed(host.id, "assessment deadline passed before the probe started");
      return fail_closed_verdict();
    }
    budget = std::min(budget, left);
  }
  // The second argument is the copy the clone is compared with. When it cannot be worked out, the
  // probe still runs but cannot report that the clone holds no work of its own.
  const std::string script = git_state_probe_script(kit::lossy_utf8(clone_path), remote_base_path(host, clone_path));
  subprocess::CaptureBudget caps;
  caps.timeout = budget;
  caps.grace = probe.grace;
  caps.stdout_cap = kStdoutCap;
  caps.stderr_cap = kStderrCap;
  auto ran = host::run_remote_capped(*command, script, caps);
  if (!ran) {
    probe_failed(host.id, ran.error());
    return fail_closed_verdict();
  }
  return read_probe_output(ran->out, host.id);
}

// Unknown work: the case "onlyLocal", unverified, the rest as found.
void fail_closed(clone::CloseAssessment& a) {
  a.verdict = "onlyLocal";
  a.could_not_verify = true;
}

}  // namespace

// Adds the files that exist only in the clone, or differ there, to an assessment that already has
// its case. It may make the case worse through fail_closed but does not improve it. A remote clone
// is listed through its host; a local one is also checked for nested repositories and changed
// tracked files.
void add_clone_only_files(clone::CloseAssessment& a, const AgentFacts& agent,
                          const std::optional<std::filesystem::path>& project,
                          std::span<const std::string> promote_ignore) {
  if (agent.in_place || !agent.clone) return;
  if (agent.host) {
    if (!project) return;  // a remote clone is compared with its project only
    auto files = remote_close_local_files(*agent.host, agent.clone->native(), *project, &agent.baseline,
                                          promote_ignore);
    if (!files) {
      fail_closed(a);
      return;
    }
    a.local_files = std::move(files->local_files);
    // The list is replaced, not extended, so folders noted by the earlier step do not appear
    // twice.
    a.skipped_dirs.clear();
    for (auto& [dir, count] : files->skipped_dirs) a.skipped_dirs.push_back(clone::CloseAssessment::SkippedDir{dir, count});
    // The files found so far stay in the assessment for display, while the case says that the list
    // may not be complete.
    if (files->incomplete) fail_closed(a);
    return;
  }
  struct stat st {};
  if (::stat(agent.clone->c_str(), &st) != 0) {
    // Saved at once, because the logging calls below may change errno.
    const int err = errno;
    // A clone that is not there has no files to add, so the assessment stays as it is. Another
    // error, such as a refused permission, says nothing about the contents and fails closed.
    if (err == ENOENT || err == ENOTDIR) return;
    applog::warn("close_assessment.promote_unverified",
                 fmt::format("reason=stat err={} outcome=onlyLocal", std::strerror(err)));
    fail_closed(a);
    return;
  }
  const clone::LocalCloneSide side(*agent.clone);
  clone::PromoteAssessment found = clone::assess_promote(side, project, &agent.baseline, promote_ignore);
  a.local_files = clone::to_wire(std::move(found.candidates));
  // Globs not yet applied replace the baseline marks just computed. If they match a.env but not
  // b.txt, a.env is marked as baseline and b.txt is not, whatever the recorded baseline gave.
  if (agent.pending_baseline_globs) {
    std::set<std::string> applied;
    clone::baseline_glob_files(*agent.clone, *agent.pending_baseline_globs, applied);
    for (clone::CloseAssessment::LocalFile& f : a.local_files) f.baseline = applied.contains(f.file);
  }
  if (found.incomplete) {
    applog::warn("close_assessment.promote_unverified", "reason=unreadable outcome=onlyLocal");
    fail_closed(a);
  }
  a.nested_unsafe = clone::unsafe_nested_repos(*agent.clone);
  // git status is run again for the names, as the flag only says that something changed. If the
  // command fails, the names already there are kept and the case does not change.
  if (a.dirty) {
    if (auto status = clone::git_stdout_raw(*agent.clone, {"status", "--porcelain"})) {
      a.changed_files = clone::changed_tracked_files(*status);
    }
  }
}

folder_holders::HolderWorld clone_process_world() {
  folder_holders::HolderWorld world;
  // The agent's own terminals run below the terminal server: closing ends
  // them too, so they are named; the server itself goes on.
  world.tmux_server = [] { return std::optional<std::uint32_t>(); };
  // Removes the terminal server's own row and leaves the processes below it. With no server
  // running nothing is removed, and a failed scan is passed on as it came.
  world.cwds = [] {
    auto rows = fleet::scan_cwds_local();
    if (rows) {
      if (const std::optional<std::uint32_t> server = tmux::server_pid())
        std::erase_if(*rows, [&](const fleet::ProcCwd& row) { return row.pid == *server; });
    }
    return rows;
  };
  return world;
}

// Names the local processes that use the clone folder. A listing that failed is marked incomplete,
// so that it cannot be read as a folder nobody uses.
void add_clone_processes(clone::CloseAssessment& a, const std::filesystem::path& clone_path) {
  auto holders = folder_holders::list_local(::local_target_key(clone_path.native()), clone_process_world());
  clone::CloseAssessment::Processes seen;
  if (!holders) {
    seen.incomplete = true;
  } else {
    for (folder_holders::FolderHolder& h : *holders)
      seen.running.push_back(clone::CloseAssessment::Process{h.pid, std::move(h.start), std::move(h.command)});
  }
  a.processes = std::move(seen);
}

// Tells whether deletion would lose something, given the files in `kept`. Names are compared as
// exact text: with local files a.txt and b.txt and only a.txt kept, the answer is yes; with both
// kept it is no. The conditions tested first hold whatever `kept` contains, since a list of files
// cannot settle them.
bool assessment_loses_work(const clone::CloseAssessment& a, std::span<const std::string> kept) {
  // folders left out of the listing for their size were never compared: what is in them may exist only there
  if (a.could_not_verify || a.verdict == "onlyLocal" || !a.nested_unsafe.empty() || !a.skipped_dirs.empty())
    return true;
  return std::any_of(a.local_files.begin(), a.local_files.end(), [&](const clone::CloseAssessment::LocalFile& f) {
    return std::find(kept.begin(), kept.end(), f.file) == kept.end();
  });
}

// Builds the full assessment. The case comes first, because to_assessment creates the object that
// the file and process steps then fill in and may downgrade.
clone::CloseAssessment assess_agent(const AgentFacts& agent, std::string_view project,
                                    std::span<const std::string> promote_ignore,
                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                    const ProbeTransport& probe) {
  // Set for this thread until the function returns, so that runs started by the helpers below,
  // which take no deadline of their own, are bounded as well.
  const subprocess::ThreadDeadline scope(deadline);
  // Handled before anything looks at the path. With no host given, the path would be checked on
  // this machine, where a remote clone is normally absent, and absence counts as landed.
  if (agent.host_unknown && !agent.in_place && agent.clone) {
    applog::warn("close_assessment.host_unknown",
                 fmt::format("path={} — failing closed to the delete-forever ceremony",
                             kit::lossy_utf8(agent.clone->native())));
    clone::CloseAssessment a = to_assessment(fail_closed_verdict());
    a.processes = clone::CloseAssessment::Processes{{}, true};
    return a;
  }
  clone::CloseAssessment a = to_assessment(
      assess_agent_close(agent.clone, agent.in_place, project, promote_ignore, agent.host, deadline, probe));
  add_clone_only_files(a, agent, std::filesystem::path(project), promote_ignore);
  if (!agent.in_place && agent.clone) {
    if (agent.host) {
      // No transport gives an empty process list marked incomplete, not one that claims nothing is
      // running.
      std::optional<transport::Transport> box = probe.box ? probe.box(*agent.host) : std::nullopt;
      a.processes = box ? remote_clone_processes(*box, agent.host->id, kit::lossy_utf8(agent.clone->native()))
                        : clone::CloseAssessment::Processes{{}, true};
    } else {
      add_clone_processes(a, *agent.clone);
    }
  }
  // Checked last because a run that was cut short can look like one that found nothing. It
  // overrides even a good case, and reaching the deadline exactly counts as passing it.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    // some run was cut short or never started: nothing above is a checked answer
    applog::warn("close_assessment.deadline", "outcome=onlyLocal — failing closed to the delete-forever ceremony");
    fail_closed(a);
  }
  return a;
}

// The ways to reach a host over SSH: a bash that takes its script from standard input for the git
// probe, two seconds of grace for that run, and a transport for listing processes. Both callbacks
// use the host's alias and control path.
ProbeTransport ssh_probe_transport() {
  return ProbeTransport{[](const transport::HostConn& host) {
                          return transport::Transport::ssh(host.alias, host.control_path).bash_stdin_command();
                        },
                        std::chrono::seconds(2), [](const transport::HostConn& host) {
                          return std::optional<transport::Transport>(
                              transport::Transport::ssh(host.alias, host.control_path));
                        }};
}

AgentCloseVerdict fail_closed_verdict() {
  return AgentCloseVerdict{{}, clone::CloseCase{clone::CloseCase::OnlyLocal{}}, true, {}};
}

// Starts from the case and then copies over what the case alone does not carry: the nested
// repositories, the unverified mark and the changed files.
clone::CloseAssessment to_assessment(const AgentCloseVerdict& verdict) {
  clone::CloseAssessment a = clone::CloseAssessment::from(verdict.close_case);
  a.nested_unsafe = verdict.nested_unsafe;
  a.could_not_verify = verdict.could_not_verify;
  a.changed_files = verdict.changed_files;
  return a;
}

// Text of a case for the log, such as PushedNoPr { branch: "topic" }. The visitor has an overload
// for each outcome, so an outcome type added without one does not compile.
std::string case_debug(const clone::CloseCase& close_case) {
  struct Visit {
    std::string operator()(const clone::CloseCase::Landed&) const { return "Landed"; }
    std::string operator()(const clone::CloseCase::NoWork&) const { return "NoWork"; }
    std::string operator()(const clone::CloseCase::PushedNoPr& p) const {
      return fmt::format("PushedNoPr {{ branch: \"{}\" }}", p.branch);
    }
    std::string operator()(const clone::CloseCase::OnlyLocal& o) const {
      return fmt::format("OnlyLocal {{ has_remote: {}, dirty: {}, ahead: {} }}", o.has_remote, o.dirty, o.ahead);
    }
  };
  return std::visit(Visit{}, close_case.outcome);
}

// Finds the host's base copy for a clone from the folder layout. With root /srv/r, the clone
// /srv/r/clones/k1/a1 has the names k1 and a1 below clones, and its base is /srv/r/base/k1. A path
// that is not exactly two names below clones has no base, and neither has a key that is not valid
// UTF-8.
std::optional<std::string> remote_base_path(const transport::HostConn& host, std::string_view clone_path) {
  if (!host.remote_base_root) return std::nullopt;
  const std::string clones =
      transport::remote_path_join(transport::PathStyle::Posix, *host.remote_base_root, {"clones"});
  const auto names = kit::plain_names_below(clone_path, clones);
  if (!names || names->size() != 2) return std::nullopt;
  const std::string_view key = (*names)[0];
  if (!kit::valid_utf8(key)) return std::nullopt;
  return transport::remote_path_join(transport::PathStyle::Posix, *host.remote_base_root, {"base", key});
}

// Builds the script that reports the clone's git state as lines of a tag and a value.
// read_probe_output looks for the same tags, so a tag must be changed in both places. The script
// needs bash, not plain sh, for its process substitution and substring expansion.
std::string git_state_probe_script(std::string_view clone_path, const std::optional<std::string>& base) {
  std::string s;
  // Git does not recognise a repository whose .git folder lacks objects or refs. This function
  // recreates them and prints what was missing: "refs" for one, "objects,refs" for both. It leaves
  // alone a .git that is a file or has no HEAD, and prints nothing when the folders cannot be
  // made.
  s += R"SH(vy_git_dirs() {
  vy_g="$1/.git"
  [ -d "$vy_g" ] && [ -f "$vy_g/HEAD" ] || return 0
  vy_m=""
  [ -d "$vy_g/objects" ] || vy_m="objects"
  [ -d "$vy_g/refs" ] || vy_m="${vy_m:+$vy_m,}refs"
  [ -n "$vy_m" ] || return 0
  mkdir -p "$vy_g/objects/info" "$vy_g/objects/pack" "$vy_g/refs/heads" "$vy_g/refs/tags" 2>/dev/null || return 0
  printf '%s' "$vy_m"
}
)SH";
  // Quoted as a shell word, because the path may contain spaces or quote characters.
  s += "CLONE=" + transport::shell_quote(clone_path) + "\n";
  // The base decides NOUNIQUE, which is 1 when HEAD and the diff hash are equal on both sides and
  // the clone has no untracked file the base lacks. The last test compares the union of both lists
  // with the base's: clone {a} and base {a, b} give {a, b}, so 1; clone {c} and base {a} give {a,
  // c}, so 0. A failed diff hashes a different word for each side, so two failures do not count as
  // equal.
  s += "BASE=" + (base ? transport::shell_quote(*base) : std::string("''")) + "\n";
  // A folder that cannot be entered or is no work tree prints REPO 0 and ends with status 0,
  // leaving the judgement to the reader. The default branch is origin's HEAD, else main or master
  // on origin, else the current branch; MERGED is 1 when HEAD is an ancestor of it. A detached
  // HEAD prints no BRANCH line.
  s += R"SH(vy_r=$(vy_git_dirs "$CLONE")
if [ -n "$vy_r" ]; then printf 'VANTORY_GIT_REPAIRED=clone:%s\n' "$vy_r"; fi
if [ -n "$BASE" ]; then
  vy_r=$(vy_git_dirs "$BASE")
  if [ -n "$vy_r" ]; then printf 'VANTORY_GIT_REPAIRED=base:%s\n' "$vy_r"; fi
fi
cd "$CLONE" 2>/dev/null || { echo 'REPO 0'; exit 0; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then echo 'REPO 1'; else echo 'REPO 0'; exit 0; fi
vy_branch=$(git rev-parse --abbrev-ref HEAD 2>/dev/null)
if [ "$vy_branch" = HEAD ]; then vy_branch=; fi
if [ -n "$vy_branch" ]; then printf 'BRANCH %s\n' "$vy_branch"; fi
if git rev-parse --abbrev-ref --symbolic-full-name '@{u}' >/dev/null 2>&1; then echo 'UPSTREAM 1'; else echo 'UPSTREAM 0'; fi
if [ -n "$(git rev-list '@{u}..HEAD' 2>/dev/null)" ]; then echo 'AHEAD 1'; else echo 'AHEAD 0'; fi
if git remote get-url origin >/dev/null 2>&1; then vy_remote=1; else vy_remote=0; fi
echo "REMOTE $vy_remote"
vy_def=$(git symbolic-ref --short refs/remotes/origin/HEAD 2>/dev/null)
vy_def=${vy_def#origin/}
if [ -z "$vy_def" ]; then
  for vy_b in main master; do
    if git rev-parse --verify "origin/$vy_b" >/dev/null 2>&1; then vy_def=$vy_b; break; fi
  done
fi
if [ -z "$vy_def" ]; then vy_def=$vy_branch; fi
if [ "$vy_remote" = 1 ]; then vy_ref="origin/$vy_def"; else vy_ref=$vy_def; fi
if [ -n "$vy_def" ] && git merge-base --is-ancestor HEAD "$vy_ref" >/dev/null 2>&1; then echo 'MERGED 1'; else echo 'MERGED 0'; fi
git status --porcelain 2>/dev/null | while IFS= read -r vy_l; do printf 'P %s\n' "$vy_l"; done
vy_no_clutter() { grep -v -E '(^|/)(\.DS_Store|Thumbs\.db|Desktop\.ini)$' || true; }
vy_diff_hash() {
  if vy_d=$(git -C "$1" --no-pager diff --no-color --no-ext-diff --no-textconv --binary HEAD -- . ':(exclude,glob)**/.DS_Store' ':(exclude,glob)**/Thumbs.db' ':(exclude,glob)**/Desktop.ini' 2>/dev/null); then
    printf '%s' "$vy_d" | git hash-object --stdin 2>/dev/null
  else
    printf '%s' "$2" | git hash-object --stdin 2>/dev/null
  fi
}
vy_nounique=0
if [ -n "$BASE" ] && git -C "$BASE" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  vy_ch=$(git -C "$CLONE" rev-parse HEAD 2>/dev/null)
  vy_bh=$(git -C "$BASE" rev-parse HEAD 2>/dev/null)
  if [ -n "$vy_ch" ] && [ "$vy_ch" = "$vy_bh" ]; then
    vy_cd=$(vy_diff_hash "$CLONE" CLONE_DIFF_FAILED)
    vy_bd=$(vy_diff_hash "$BASE" BASE_DIFF_FAILED)
    if [ -n "$vy_cd" ] && [ -n "$vy_bd" ] && [ "$vy_cd" = "$vy_bd" ]; then
      vy_cu=$(git -C "$CLONE" ls-files --others --exclude-standard 2>/dev/null | vy_no_clutter)
      vy_bu=$(git -C "$BASE" ls-files --others --exclude-standard 2>/dev/null | vy_no_clutter | LC_ALL=C sort -u)
      vy_all=$(printf '%s\n%s\n' "$vy_cu" "$vy_bu" | grep -v '^$' | LC_ALL=C sort -u)
      if [ "$vy_all" = "$vy_bu" ]; then vy_nounique=1; fi
    fi
  fi
fi
echo "NOUNIQUE $vy_nounique"
vy_nested_unsafe=0
vy_nested=
while IFS= read -r vy_g; do
  case "$vy_g" in
    ./.git) continue ;;
    */node_modules/*|*/vendor/*|*/target/*) continue ;;
  esac
  vy_repo=${vy_g%/.git}
  vy_unsafe=0
  vy_dirty=$(git -C "$vy_repo" status --porcelain 2>/dev/null | while IFS= read -r vy_l; do
    vy_p=${vy_l:3}
    case "$vy_p" in *' -> '*) vy_p=${vy_p##* -> } ;; esac
    case "${vy_p##*/}" in .DS_Store|Thumbs.db|Desktop.ini) ;; *) echo x ;; esac
  done)
  if [ -n "$vy_dirty" ]; then vy_unsafe=1; fi
  if [ "$vy_unsafe" = 0 ] && git -C "$vy_repo" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    if ! git -C "$vy_repo" rev-parse --abbrev-ref --symbolic-full-name '@{u}' >/dev/null 2>&1; then vy_unsafe=1
    elif [ -n "$(git -C "$vy_repo" rev-list '@{u}..HEAD' 2>/dev/null)" ]; then vy_unsafe=1; fi
  fi
  if [ "$vy_unsafe" = 1 ]; then
    vy_nested_unsafe=1
    vy_nested=$(printf '%s' "${vy_repo#./}" | tr -d '\n\r')
    break
  fi
done < <(find . -maxdepth 4 -name .git 2>/dev/null)
echo "NESTEDUNSAFE $vy_nested_unsafe"
if [ -n "$vy_nested" ]; then printf 'NESTEDREPO %s\n' "$vy_nested"; fi
true
)SH";
  // The last part of the script searches four levels deep for nested repositories, passing over
  // node_modules, vendor and target. One is unsafe if it has changes beyond desktop clutter, or
  // has commits but no upstream or some not yet pushed. The search stops at the first, so at most
  // one NESTEDREPO line comes out.
  return s;
}

// Turns the script's output into a verdict in two passes, first the repair notices for the log,
// then the tagged lines. Lines without a known tag are passed over. The flags start as false, so
// empty output leaves the repository unconfirmed and ends as "onlyLocal", unverified.
AgentCloseVerdict read_probe_output(std::string_view raw, std::string_view host_id) {
  const std::string out = kit::lossy_utf8(raw);
  // Repair notices, at line feeds and NULs.
  {
    std::size_t start = 0;
    while (start <= out.size()) {
      // The length is given because the set contains a NUL, at which a plain string literal would
      // end.
      std::size_t end = out.find_first_of(std::string_view("\n\0", 2), start);
      if (end == std::string::npos) end = out.size();
      const std::string_view piece = trim_blank(std::string_view(out).substr(start, end - start));
      constexpr std::string_view kRepaired = "VANTORY_GIT_REPAIRED=";
      if (piece.starts_with(kRepaired)) {
        const std::string_view value = piece.substr(kRepaired.size());
        const auto colon = value.find(':');
        // "clone:objects,refs" is logged with where=clone and dirs=objects,refs; a notice without
        // a colon is logged whole as dirs.
        const std::string_view where = colon == value.npos ? std::string_view{} : value.substr(0, colon);
        const std::string_view dirs = colon == value.npos ? value : value.substr(colon + 1);
        applog::warn("close_assessment.repaired_git", fmt::format("where={} dirs={}", where, dirs));
      }
      start = end + 1;
    }
  }
  bool repo = false, upstream = false, ahead = false, remote = false, merged = false, nounique = false,
       nested = false;
  std::string branch, status;
  std::vector<std::string> nested_paths;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line = std::string_view(out).substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    // Returns whether the line had the tag, not the flag's value, so that the chain below stops at
    // the matching tag even for a 0. Any value other than "1" counts as false.
    auto flag = [&](std::string_view prefix, bool& into) {
      if (!line.starts_with(prefix)) return false;
      into = trim_blank(line.substr(prefix.size())) == "1";
      return true;
    };
    if (flag("REPO ", repo) || flag("UPSTREAM ", upstream) || flag("AHEAD ", ahead) || flag("REMOTE ", remote) ||
        flag("MERGED ", merged) || flag("NOUNIQUE ", nounique) || flag("NESTEDUNSAFE ", nested)) {
      continue;
    }
    if (line.starts_with("BRANCH ")) {
      branch = std::string(line.substr(7));
    } else if (line.starts_with("P ")) {
      // Exactly the two characters of the tag are cut and nothing is trimmed, because the status
      // columns may begin with a space: "P  M a.txt" must become " M a.txt" or the file name would
      // shift.
      status += line.substr(2);
      status += '\n';
    } else if (line.starts_with("NESTEDREPO ") && line.size() > 11) {
      nested_paths.emplace_back(line.substr(11));
    }
  }
  const bool dirty = !clone::porcelain_is_clean(status);
  AgentCloseVerdict v;
  v.nested_unsafe = std::move(nested_paths);
  v.changed_files = clone::changed_tracked_files(status);
  // The order matters. A clone equal to its base is NoWork even when it is dirty or has no
  // upstream, because those changes are in the base too; an unsafe nested repository rules that
  // out. Next, anything uncommitted, unpushed or nested makes it OnlyLocal. What remains is fully
  // pushed, and MERGED separates Landed from PushedNoPr.
  if (!repo) {
    v.close_case.outcome = clone::CloseCase::OnlyLocal{};
  } else if (nounique && !nested) {
    v.close_case.outcome = clone::CloseCase::NoWork{};
  } else if (nested || !upstream || dirty || ahead) {
    v.close_case.outcome = clone::CloseCase::OnlyLocal{remote, dirty, ahead};
  } else if (merged) {
    v.close_case.outcome = clone::CloseCase::Landed{};
  } else {
    v.close_case.outcome = clone::CloseCase::PushedNoPr{branch};
  }
  // Work that was seen to be local is a checked answer; only a missing repository leaves the case
  // open.
  v.could_not_verify = !repo;
  applog::info("close_assessment:", fmt::format("remote case={} no_unique_work={} host_id={}",
                                                case_debug(v.close_case), nounique, host_id));
  return v;
}

// Picks the case for one agent. The host is tested before the local stat, since a remote clone's
// path means nothing on this machine.
AgentCloseVerdict assess_agent_close(const std::optional<std::filesystem::path>& clone_path, bool in_place,
                                     std::string_view project, std::span<const std::string> promote_ignore,
                                     const std::optional<transport::HostConn>& host,
                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                     const ProbeTransport& probe) {
  if (in_place || !clone_path) return landed();
  if (host) return remote_verdict(clone_path->native(), *host, deadline, probe);
  struct stat st {};
  if (::stat(clone_path->c_str(), &st) != 0) {
    const int err = errno;
    // Only a clone that is not there has nothing to lose; one that cannot be
    // read may hold anything.
    if (err == ENOENT || err == ENOTDIR) return landed();
    applog::warn("close_assessment.local_unreadable",
                 fmt::format("path={} kind={} err={} — failing closed to the delete-forever ceremony",
                             kit::lossy_utf8(clone_path->native()), kit::kind_name(kit::full_kind_of_errno(err)),
                             std::strerror(err)));
    return fail_closed_verdict();
  }
  const clone::CloseVerdict local =
      clone::assess_close_verdict(*clone_path, std::filesystem::path(project), promote_ignore);
  // The nested repositories and changed files stay empty here; for a local clone
  // add_clone_only_files fills them in afterwards.
  return AgentCloseVerdict{{}, local.close_case, local.could_not_verify, {}};
}

}  // namespace close_assessment
