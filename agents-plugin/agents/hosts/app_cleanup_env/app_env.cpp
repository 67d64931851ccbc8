/*
 * Answers a host cleanup's questions about a footprint and carries out its effects, on this
 * computer directly and on other hosts over ssh. daemon_children, host_scan and app_activity look
 * for users of the folders, and containment decides whether the folders may be removed; when one
 * of these cannot get an answer it refuses or reports activity, not an empty result. On a remote
 * host advance_fence writes a token to a fence file, remove deletes only if that file holds the
 * same token, and clear_fence takes it away.
 */
#include "agents-plugin/agents/hosts/app_cleanup_env/app_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/clients.hpp"
#include "agents-plugin/base/own_process/own_process.hpp"
#include "agents-plugin/clones/removal/cleanup/footprint_tests.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/clones/removal/cleanup/remote_roots.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"
#include "agents-plugin/clones/removal/folder_holders/group.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/gates.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/pane_processes.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/workspace_store/cleanup_admission/admission.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/fleet/fleet.hpp"
#include "engine/fleet/remote_scans.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/proctree/proctree.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"
#include "kit/uuid.hpp"

namespace cleanup {
namespace {

using transport::shell_quote;

// Compares whole trimmed lines, so other output around the marker does no harm and a marker inside
// a longer line does not count: "hello\nVANTORY_FENCE=ok\n" matches VANTORY_FENCE=ok,
// "xVANTORY_FENCE=ok" does not.
bool has_line(std::string_view out, std::string_view marker) {
  std::size_t at = 0;
  // After a final newline `at` equals the size; substr then gives an empty last line and does not
  // throw.
  while (at <= out.size()) {
    const std::size_t nl = out.find('\n', at);
    const std::string_view line = out.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (kit::trim_white_space(line) == marker) return true;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return false;
}

transport::Transport ssh_of(const transport::HostConn& conn) {
  return transport::Transport::ssh(conn.alias, conn.control_path);
}

// "/a/b" gives "/a" and "/x" gives "/". A name without a slash gives an empty string, which
// advance_fence turns into an error.
std::string fence_dir_of(const std::string& fence) {
  const std::size_t slash = fence.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : fence.substr(0, slash);
}

// A path as plain components: absolute, no "." and no "..".
bool plain_absolute(std::string_view p) { return p.starts_with('/') && !kit::has_dot_name(p); }

bool strictly_inside(std::string_view p, std::string_view folder) {
  return kit::lies_strictly_below(p, folder);
}

}  // namespace

// The result is a copy, so callers keep using it after the workspace lock is released.
std::optional<std::string> AppCleanupEnv::host_remote_base_root(std::string_view host_id) const {
  auto ws = state_->store().workspace.lock();
  for (const workspace::Host& h : ws->hosts) {
    if (h.id == host_id) return h.remote_base_root;
  }
  return std::nullopt;
}

// The host is copied inside the inner scope, so the workspace lock is already released when the
// connection is worked out. An unknown id and a connection that cannot be formed both give none.
std::optional<transport::HostConn> AppCleanupEnv::host_conn_by_id(std::string_view host_id) const {
  std::optional<workspace::Host> host;
  {
    auto ws = state_->store().workspace.lock();
    for (const workspace::Host& h : ws->hosts) {
      if (h.id == host_id) {
        host = h;
        break;
      }
    }
  }
  if (!host) return std::nullopt;
  auto conn = transport::host_conn(*host);
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

std::optional<std::string> AppCleanupEnv::instance_id() { return state_->ownership.instance_id(); }

// Without an instances directory nothing can be told about the id, so it is unknown and not dead.
Liveness AppCleanupEnv::instance_live(std::string_view id) {
  const auto dir = workspace_lock::instances_dir(state_->dirs());
  if (!dir) return Liveness::unknown;
  return instance_live_in(*dir, id);
}

// Gives out the addresses of the state's own mutex and record: environments made separately over
// the same state see the same cleanups in flight. The state must outlive the result.
InFlight AppCleanupEnv::in_flight() { return InFlight{&state_->cleanups_in_flight_mutex, &state_->cleanups_in_flight}; }

std::optional<std::string> AppCleanupEnv::peer_check() {
  return agent_ownership::peer_instance_scan(state_->ownership, state_->dirs());
}

// Adds up the children that the host's engines report under the roots. Zero counts as "nothing"
// only if each engine asked has answered for each root.
ScanOutcome AppCleanupEnv::daemon_children(const Footprint& footprint) {
  corrald_client::ClientPtr client;
  if (footprint.host == "local") {
    client = state_->local_client();
  } else {
    auto found = host_links::corrald_for_host(*state_, footprint.host, host_links::system_client_starter());
    if (found) client = std::move(*found);
  }
  if (!client) return ScanOutcome::refused_by(PreflightRefusal::unreachable);
  std::uint64_t sum = 0;
  for (const Root& root : footprint.roots) {
    // The deadline is new for each root but shared by the engines asked about it: with three roots
    // the queries may take up to three times children_bound_.
    const auto deadline = corrald_client::Clock::now() + children_bound_;
    std::vector<corrald_client::ClientPtr> engines{client};
    // Children may belong to a legacy engine that the main client does not count, so those are
    // asked as well. With 2 from the client and 1 from a legacy engine the scan finds 3.
    for (auto& legacy : client->legacy_clients()) engines.push_back(std::move(legacy));
    for (const auto& engine : engines) {
      if (!engine) continue;
      const auto n = corrald_client::children_in_path(*engine, root.path, deadline);
      // One missing answer discards the sum so far, since a partial count could pass for a
      // complete one.
      if (!n) {
        return ScanOutcome::refused_by(n.error() == "unsupported" ? PreflightRefusal::unsupported
                                                                  : PreflightRefusal::unreachable);
      }
      sum += *n;
    }
  }
  return sum > 0 ? ScanOutcome::found_n(sum) : ScanOutcome::nothing();
}

// Looks for processes whose working directory lies in the footprint. The remote branch first
// resolves the roots on the host, then reads the working directories there and matches the two; a
// failure at any of these steps is a refusal, with unreachable kept apart from a scan that was
// incomplete.
ScanOutcome AppCleanupEnv::host_scan(const Footprint& footprint) {
  if (footprint.host == "local") {
    const auto rows = fleet::scan_cwds_local();
    if (!rows) return ScanOutcome::refused_by(PreflightRefusal::scan_incomplete);
    FootprintCover cover(footprint);
    // This process is left out of the count, or its own working directory could block the cleanup.
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::uint64_t n = 0;
    // Folders are compared as the system names them: a name that is not
    // UTF-8 is never taken for the one written with U+FFFD in its place.
    for (const auto& row : *rows) n += row.pid != self && cover.covers(row.cwd.native()) ? 1 : 0;
    return n > 0 ? ScanOutcome::found_n(n) : ScanOutcome::nothing();
  }
  const auto conn = host_conn_by_id(footprint.host);
  if (!conn) return ScanOutcome::refused_by(PreflightRefusal::unreachable);
  const transport::Transport box = ssh_of(*conn);
  std::vector<std::string> paths;
  for (const Root& r : footprint.roots) paths.push_back(r.path);
  // The system reports a working directory with its links resolved. A root reached through a link
  // would match no process if it were compared as written.
  auto resolved = resolve_physical(box, paths);
  if (!resolved) {
    const auto* busy = std::get_if<FolderBusy>(&resolved.error());
    return ScanOutcome::refused_by(busy && busy->reason == BusyReason::Unreachable ? PreflightRefusal::unreachable
                                                                                   : PreflightRefusal::scan_incomplete);
  }
  std::vector<std::string> physical;
  for (const auto& p : *resolved) {
    // A root that does not resolve refuses the scan; skipping it would leave its processes unseen.
    if (!p) return ScanOutcome::refused_by(PreflightRefusal::scan_incomplete);
    physical.push_back(*p);
  }
  auto ran = transport::run_bounded(box, footprint_cwd_scan_script(), kScriptBound);
  if (!ran) return ScanOutcome::refused_by(PreflightRefusal::unreachable);
  // After a failed exit the output may be cut short, so it is not parsed even if it looks well
  // formed.
  if (ran->exit_code != 0) return ScanOutcome::refused_by(PreflightRefusal::scan_incomplete);
  const auto rows = fleet::parse_cwd_scan(ran->out);
  if (!rows) return ScanOutcome::refused_by(PreflightRefusal::scan_incomplete);
  const auto pids = matching_pids(*rows, footprint, physical);
  return pids.empty() ? ScanOutcome::nothing() : ScanOutcome::found_n(pids.size());
}

// Tells whether an agent with a folder in the footprint is being launched or has a tmux session,
// under either of its two session names. Doubt counts as activity: an unknown host or a failed
// tmux query answers true.
bool AppCleanupEnv::app_activity(const Footprint& footprint) {
  const workspace::Workspace view = store::read_through(state_->store(), *state_);
  const auto launches = state_->launches.counts();
  std::optional<transport::Transport> box;
  if (footprint.host == "local") {
    box = transport::Transport::local();
  } else if (auto conn = host_conn_by_id(footprint.host)) {
    box = ssh_of(*conn);
  }
  for (const workspace::Project& project : view.projects) {
    for (const workspace::Agent& agent : project.agents) {
      bool inside = false;
      for (const AgentFolder& f : agent_folders(view, project.id, agent)) {
        // The host must match as well as the path, because the same path on another host is a
        // different folder. One folder inside is enough.
        inside = inside || (f.host == footprint.host && footprint_covers(footprint, f.path));
      }
      if (!inside) continue;
      // A launch under way may not have created its session yet, so the session test below could
      // miss it.
      if (const auto it = launches.find(agent.id); it != launches.end() && it->second > 0) return true;
      // Without a transport the sessions cannot be asked for. This is reached only when an agent
      // does lie inside, so an unknown host with no such agent still gives false.
      if (!box) return true;
      for (const std::string& name : {workspace::shell_session_name(project.id, agent.id),
                                      workspace::session_name(project.id, agent.id)}) {
        const auto exists = tmux::has_session(*box, name);
        // has_session gives no value when the query failed, and that is treated like a session
        // that exists.
        if (!exists || *exists) return true;
      }
    }
  }
  return false;
}

// Decides whether the roots lie where removal is allowed. "Escaping" means that a path is outside
// or could not be shown to be inside; a refusal means that the host is not known or that asking it
// failed.
Containment AppCleanupEnv::containment(const Footprint& footprint) {
  if (footprint.host == "local") {
    // Nothing on this computer but a clone folder of a project's clone folder
    // (<projects>/<project folder>/<clone>) is ever removed: not a root, not a
    // scratch sibling's entries; never a project's whole clone folder.
    const auto clone_depth = [](const std::filesystem::path& p) {
      // With <projects>/app/c1 the names below are "app" and "c1", two of them, which passes.
      // <projects>/app gives one and <projects>/app/c1/src gives three, and both escape.
      const auto below = agents::clone::names_below_projects_dir(p);
      return below && below->size() == 2;
    };
    for (const Root& r : footprint.roots)
      if (!clone_depth(r.path)) return Containment::escaping();
    // The prefix joined to its directory stands for the sibling entries, which sit at the same
    // depth.
    for (const Siblings& s : footprint.siblings)
      if (!clone_depth(std::filesystem::path(s.dir) / s.prefix)) return Containment::escaping();
    return Containment::inside();
  }
  const auto base = host_remote_base_root(footprint.host);
  const auto conn = host_conn_by_id(footprint.host);
  if (!base || !conn) return Containment::refused_by(PreflightRefusal::unreachable);
  std::vector<std::string> names, parents;
  for (const Root& r : footprint.roots) {
    // This first test is on the path as written and needs no round trip. It cannot see links,
    // hence the resolved comparison further down.
    if (!within_base_subtree(r.path, *base)) return Containment::escaping();
    // Trailing slashes are dropped so that the last component is a real name: "/b/clones/p/c//"
    // becomes "/b/clones/p/c", with name "c" and parent "/b/clones/p".
    std::string path = r.path;
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return Containment::escaping();
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return Containment::escaping();
    names.push_back(name);
    parents.push_back(slash == 0 ? std::string("/") : path.substr(0, slash));
  }
  using transport::PathStyle;
  // The order fixes the indexes used below: clones at 0, base at 1, then the n roots, then their n
  // parents. With two roots, the roots are at 2 and 3 and their parents at 4 and 5.
  std::vector<std::string> asked{transport::remote_path_join(PathStyle::Posix, *base, {"clones"}),
                                 transport::remote_path_join(PathStyle::Posix, *base, {"base"})};
  for (const Root& r : footprint.roots) asked.push_back(r.path);
  for (const auto& p : parents) asked.push_back(p);
  auto resolved = resolve_physical(ssh_of(*conn), asked);
  if (!resolved) {
    const auto* busy = std::get_if<FolderBusy>(&resolved.error());
    return Containment::refused_by(busy && busy->reason == BusyReason::Unreachable ? PreflightRefusal::unreachable
                                                                                   : PreflightRefusal::scan_incomplete);
  }
  const std::size_t n = footprint.roots.size();
  std::vector<std::optional<std::string>> candidates;
  for (std::size_t i = 0; i < n; ++i) candidates.push_back((*resolved)[2 + i]);
  // Each root is judged a second time as its resolved parent plus its own name, which is the entry
  // itself even when that entry is a link. Both forms must be inside: a root "/b/clones/x" that
  // links to "/srv" fails through its first form, "/srv".
  for (std::size_t i = 0; i < n; ++i) {
    const auto& parent = (*resolved)[2 + n + i];
    candidates.push_back(parent ? std::optional<std::string>((parent->ends_with('/') ? *parent : *parent + "/") + names[i])
                                : std::nullopt);
  }
  const auto& clones = (*resolved)[0];
  const auto& based = (*resolved)[1];
  // One of the two directories may be missing on the host; the other can still contain the roots.
  // With neither usable, any candidate escapes.
  const bool clones_ok = clones && plain_absolute(*clones);
  const bool base_ok = based && plain_absolute(*based);
  for (const auto& c : candidates) {
    if (!c || !plain_absolute(*c)) return Containment::escaping();
    // Strictly inside: the clones or base directory itself is refused as a root, so neither can be
    // removed whole.
    const bool in = (clones_ok && strictly_inside(*c, *clones)) || (base_ok && strictly_inside(*c, *based));
    if (!in) return Containment::escaping();
  }
  return Containment::inside();
}

// Writes the token to a temporary name that carries the shell's pid and renames it into place, so
// a reader finds the old token or the new one, not half of one. The marker is printed only after
// the file was read back and compared; any step that fails breaks the && chain and leaves the
// output without it.
std::string fence_script(std::string_view fence, std::string_view token, std::string_view dir) {
  return "f=" + shell_quote(fence) + "; t=" + shell_quote(token) + "\nmkdir -p " + shell_quote(dir) +
         " && printf '%s' \"$t\" > \"$f.tmp.$$\" && mv -f \"$f.tmp.$$\" \"$f\" && [ \"$(cat \"$f\")\" = \"$t\" ] && echo "
         "VANTORY_FENCE=ok\n";
}

// Deletes the root only if the fence file holds this token; otherwise it prints the fenced marker
// and exits 0. Fence, token and root travel as $1 to $3 and are not pasted into the inner script,
// so their characters cannot change it. The variable in the environment and the shell's name, $0,
// both carry the operation id; stop_workers recognises removal processes by these two marks.
std::string removal_script(std::string_view operation_id, std::string_view fence, std::string_view token,
                           std::string_view root) {
  return "exec env " + std::string(fleet::kCleanupOpVariable) + "=" + shell_quote(operation_id) +
         " sh -c '[ \"$(cat \"$1\" 2>/dev/null)\" = \"$2\" ] || { echo VANTORY_CLEANUP=fenced; exit 0; }; rm -rf -- "
         "\"$3\" && echo VANTORY_CLEANUP=removed' " +
         shell_quote(std::string(fleet::kCleanupShellPrefix) + std::string(operation_id)) + " " + shell_quote(fence) + " " +
         shell_quote(token) + " " + shell_quote(root) + "\n";
}

// Removes the fence only while it holds the given token, so a fence that a later operation has
// written stays. The final `true` keeps a mismatch from looking like a failed script.
std::string fence_clear_script(std::string_view fence, std::string_view token) {
  return "f=" + shell_quote(fence) + "; [ \"$(cat \"$f\" 2>/dev/null)\" = " + shell_quote(token) +
         " ] && rm -f \"$f\"; true\n";
}

// Goes by the printed marker, since a fenced script also exits 0. With neither marker and exit
// code 1 the error reads "removal failed code=Some(1)"; without an exit code it ends in
// "code=None".
std::expected<void, std::string> removal_verdict(std::string_view out, std::optional<int> exit_code) {
  if (has_line(out, "VANTORY_CLEANUP=removed")) return {};
  if (has_line(out, "VANTORY_CLEANUP=fenced")) return std::unexpected(std::string("fenced"));
  return std::unexpected("removal failed code=" +
                         (exit_code ? "Some(" + std::to_string(*exit_code) + ")" : std::string("None")));
}

// Puts a new token in the fence file and returns it for remove and clear_fence. A local cleanup
// has no fence file and gets the fixed word "local".
std::expected<std::string, std::string> AppCleanupEnv::advance_fence(const Footprint& footprint) {
  if (footprint.host == "local") return std::string("local");
  const auto conn = host_conn_by_id(footprint.host);
  if (!conn) return std::unexpected(std::string("host unknown"));
  const auto fence = fence_path(footprint.roots);
  if (!fence) return std::unexpected(std::string("no fence path"));
  const std::string dir = fence_dir_of(*fence);
  if (dir.empty()) return std::unexpected(std::string("no fence dir"));
  // A fresh token for each call: once it has replaced the earlier one, a removal script that
  // starts late with the old token finds a mismatch and deletes nothing.
  auto token = kit::random_uuid_v4();
  if (!token) return std::unexpected("random source failed errno=" + std::to_string(token.error()));
  auto ran = transport::run_bounded(ssh_of(*conn), fence_script(*fence, *token, dir), kScriptBound);
  if (!ran) return std::unexpected(ran.error());
  // The marker is required even when the command itself ran: without it the token may not be in
  // place, and a removal relying on it would be fenced.
  if (!has_line(ran->out, "VANTORY_FENCE=ok")) return std::unexpected(std::string("fence write not confirmed"));
  return std::move(*token);
}

// Lists the removal processes of this operation that still run on the host. "Nothing" is said only
// after the host answered with an empty list; a failure on the way is "not known". Local removals
// run inside this process, so there are no workers to find.
WorkersOutcome AppCleanupEnv::workers(const Footprint& footprint, std::string_view operation_id) {
  if (footprint.host == "local") return WorkersOutcome::nothing();
  const auto conn = host_conn_by_id(footprint.host);
  if (!conn) return WorkersOutcome::not_known();
  const auto script = fleet::cleanup_workers_script(operation_id);
  if (!script) return WorkersOutcome::not_known();
  auto ran = transport::run_bounded(ssh_of(*conn), *script, kScriptBound);
  if (!ran) return WorkersOutcome::not_known();
  auto pids = fleet::parse_cleanup_workers(ran->out);
  if (!pids) return WorkersOutcome::not_known();
  if (pids->empty()) return WorkersOutcome::nothing();
  return WorkersOutcome::running(std::move(*pids));
}

// Best effort, with no result: a caller that must know whether the workers ended has to ask
// `workers` again.
void AppCleanupEnv::stop_workers(const Footprint& footprint, const std::vector<std::uint32_t>& pids) {
  if (pids.empty() || footprint.host == "local") return;
  const auto conn = host_conn_by_id(footprint.host);
  if (!conn) return;
  // The pids were found a round trip ago: each is killed only while it still
  // carries a removal shell's mark (the variable in its environment, which
  // the shell's children inherit, or the shell's name), so a pid the host
  // has since given to another of the user's processes is left alone.
  std::string script = "for p in";
  // Pids 12 and 34 give "for p in 12 34".
  for (auto p : pids) script += " " + std::to_string(p);
  // Entries in /proc/<pid>/environ and cmdline are separated by NUL bytes. Turned into lines, they
  // let grep anchor the variable at the start of an entry and match the shell's name against a
  // whole argument. A process that shows neither mark, or has ended, goes to `continue` and is not
  // killed.
  script += fmt::format(
      "; do\n"
      "  tr '\\000' '\\n' < /proc/$p/environ 2>/dev/null | grep -q '^{}=' \\\n"
      "    || tr '\\000' '\\n' < /proc/$p/cmdline 2>/dev/null | grep -q -x '{}[A-Za-z0-9-]*' \\\n"
      "    || continue\n"
      "  kill -KILL $p 2>/dev/null\n"
      "done\n"
      "true\n",
      fleet::kCleanupOpVariable, fleet::kCleanupShellPrefix);
  (void)transport::run_bounded(ssh_of(*conn), script, kScriptBound);
}

// Ends processes left in the footprint and returns how many were targeted, 0 also when the host or
// the process tables cannot be read. Locally it scans, works out the holders, drops this
// application's own engine, checks the rest against a second process table and only then signals.
std::uint64_t AppCleanupEnv::stop_strays(const Footprint& footprint) {
  if (footprint.host != "local") {
    const auto conn = host_conn_by_id(footprint.host);
    if (!conn) return 0;
    return stop_remote_strays(ssh_of(*conn), footprint);
  }
  const auto rows = fleet::scan_cwds_local();
  const auto table = proctree::read_table();
  if (!rows || !table) return 0;
  FootprintCover cover(footprint);
  std::vector<std::uint32_t> candidates;
  // The candidates only limit whose command lines are read; the holders below are worked out from
  // all the rows.
  for (const auto& row : *rows) {
    if (cover.covers(row.cwd.native())) candidates.push_back(row.pid);
  }
  if (candidates.empty()) return 0;
  const fleet::CommandMap commands = fleet::proc_commands(candidates).value_or(fleet::CommandMap{});
  // This process and the tmux server are spared, but not what runs under the
  // server: a shell left in a pane inside the footprint is a stray too.
  std::vector<std::uint32_t> spared{static_cast<std::uint32_t>(::getpid())};
  if (const auto server = tmux::server_pid()) spared.push_back(*server);
  const folder_holders::ProcessTable processes = folder_holders::index_by_pid(*table);
  const std::vector<folder_holders::FolderHolder> holders = folder_holders::holders_by_pid(
      folder_holders::folder_holders_group(*rows, std::move(spared), std::nullopt, footprint, processes, commands));
  std::vector<proctree::Proc> exact;
  for (const folder_holders::FolderHolder& holder : holders) {
    // An unread command line is no reason to spare a process.
    const auto cmd = commands.find(holder.pid);
    if (cmd != commands.end() && own_process::is_own_engine_command(cmd->second)) continue;
    // Only pid and start time are filled in, the two values compared with the second table.
    exact.push_back(proctree::Proc{holder.pid, 0, 0, holder.start});
  }
  // Only what still matches exactly (pid and start time): a process that
  // ended or whose pid was reused since the scan is neither signalled nor
  // counted.
  const auto again = exact.empty() ? std::optional<proctree::Table>{} : proctree::read_table();
  // Also taken when no holder was left to stop, as the second table is then not read at all.
  if (!again) return 0;
  // A holder with pid 40 and start 100 stays only if the new table has that same pair. Pid 40 with
  // start 250 is another process under a reused number.
  std::erase_if(exact, [&](const proctree::Proc& p) {
    return std::none_of(again->begin(), again->end(),
                        [&](const proctree::Proc& q) { return q.pid == p.pid && q.start == p.start; });
  });
  const proctree::Snapshot snapshot = proctree::Snapshot::from_rows(exact);
  // The result is dropped, so the count returned below is of processes targeted, not of processes
  // confirmed ended.
  if (!snapshot.empty()) (void)proctree::terminate_tree(snapshot, std::chrono::seconds(2), /*pids_only=*/true);
  return snapshot.size();
}

// Removes one root. Locally this goes through the clone removal functions; remotely it sends
// removal_script and reads the verdict from its output. The token must be the one advance_fence
// returned for the same footprint, or the host answers "fenced".
std::expected<void, std::string> AppCleanupEnv::remove(const Footprint& footprint, const Root& root,
                                                       std::string_view operation_id, std::string_view token) {
  if (footprint.host == "local") {
    const auto removed = root.if_empty ? agents::clone::remove_clone_parent_if_empty(root.path)
                                       : agents::clone::remove_clone(root.path);
    if (removed) return {};
    // A folder to remove only when empty that still holds something is left
    // as it is: that is its removal done, not a failure that would keep the
    // marker (and refuse every new thread of the project) for good.
    const auto& io = removed.error().io;
    if (root.if_empty && io && (io->os_error == ENOTEMPTY || io->os_error == EEXIST)) return {};
    return std::unexpected(removed.error().text());
  }
  const auto base = host_remote_base_root(footprint.host);
  if (!base) return std::unexpected(std::string("host has no base root"));
  // Tested here too, just before the deleting script is built, so that this call does not depend
  // on containment having been asked first.
  if (!within_base_subtree(root.path, *base)) {
    return std::unexpected(std::string("refusing remote rm outside the host's clones/base subtree"));
  }
  const auto conn = host_conn_by_id(footprint.host);
  if (!conn) return std::unexpected(std::string("host unknown"));
  // The fence path is derived from all the roots, not from the one being removed. The footprint's
  // roots must therefore be the same as in advance_fence, or the script could look for the token
  // in another file.
  const auto fence = fence_path(footprint.roots);
  if (!fence) return std::unexpected(std::string("no fence path"));
  auto ran = remote_seed::run_remote_script(ssh_of(*conn), removal_script(operation_id, *fence, token, root.path));
  if (!ran) return std::unexpected(ran.error());
  return removal_verdict(ran->out, ran->exit_code);
}

// Failures are ignored: a fence left behind keeps its old token until an advance_fence for the
// same path replaces it.
void AppCleanupEnv::clear_fence(const Footprint& footprint, std::string_view token) {
  if (footprint.host == "local") return;
  const auto conn = host_conn_by_id(footprint.host);
  const auto fence = fence_path(footprint.roots);
  if (!conn || !fence) return;
  (void)transport::run_bounded(ssh_of(*conn), fence_clear_script(*fence, token), kScriptBound);
}

}  // namespace cleanup
