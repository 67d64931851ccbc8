/*
 * Attaches, restarts, probes, splits and captures the tmux sessions that agents run in. An attach
 * claims ownership, checks the listing, reuses a registered session if it can, and otherwise
 * prepares a launch and spawns it under the agent's spawn guard. The map `state.sessions`, guarded
 * by `sessions_mutex`, ties attach, restart, probe and capture together. Where both locks are
 * needed, the spawn guard is taken before the mutex, and sessions are retired only after the mutex
 * is released.
 */
#include "agents-plugin/page_commands/hosts/terminal_attach/attach.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/agents/hosts/host_links/attach.hpp"
#include "agents-plugin/agents/hosts/host_links/forwards.hpp"
#include "agents-plugin/agents/hosts/host_links/reattach.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"
#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch_parts.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/reattach_flight.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/theme.hpp"
#include "agents-plugin/hosts_and_terminals/transport/redact.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/page_commands/hosts/terminal_attach/mosh_fallback.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/record.hpp"
#include "kit/login_path.hpp"

namespace terminal_attach {

namespace {

using Session = std::shared_ptr<pty::PtySession>;

// Bounds the look-up in ta_missing_program, which runs on the host in the middle of an attach
// while the user waits.
constexpr std::chrono::seconds kProgramLookupBudget{15};

// The outermost message of an error chain ("<context>: <cause>").
std::string ta_outermost(std::string_view error) {
  // Cuts at the first ": ", so "split pane: run tmux: timed out" gives "split pane"; a text
  // without that separator comes back whole.
  const auto colon = error.find(": ");
  return std::string(colon == std::string_view::npos ? error : error.substr(0, colon));
}

// Empty when the agent's metadata names no host. transport_for_host accepts the empty value as
// well, so callers need no branch of their own.
std::optional<transport::HostConn> ta_conn(const launch_prep::AttachMeta& meta) {
  if (!meta.host) return std::nullopt;
  return host_links::host_conn_of(*meta.host);
}

// The agent's registered session, copied under the sessions mutex.
Session ta_registered(agents_plugin::AppState& state, std::string_view agent_id) {
  std::lock_guard lock(state.sessions_mutex);
  // An entry can exist and hold nothing, so finding the key is not enough; the caller gets null
  // either way. The returned copy shares ownership, so the session stays valid for the caller even
  // if another thread takes it out of the map.
  const auto it = state.sessions.find(std::string(agent_id));
  if (it == state.sessions.end() || !it->second) return nullptr;
  return *it->second;
}

// None means that no ratio is stored for the agent, which is also the case after agent_restart has
// erased it.
std::optional<float> ta_split_ratio(agents_plugin::AppState& state, std::string_view agent_id) {
  std::lock_guard lock(state.split_ratios_mutex);
  const auto it = state.split_ratios.find(std::string(agent_id));
  if (it == state.split_ratios.end()) return std::nullopt;
  return static_cast<float>(it->second);
}

// Stamps the start of the attach on the agent's timeline, creating the timeline if there is none.
// An entry that already exists is kept with its earlier marks, and `remote` is set only on a new
// one. agent_attach later takes the timeline and passes its marks to the spawn.
void ta_mark_attach_begin(agents_plugin::AppState& state, std::string_view agent_id, bool remote) {
  {
    std::lock_guard lock(state.spawn_timelines.mutex);
    auto it = state.spawn_timelines.entries.find(agent_id);
    if (it == state.spawn_timelines.entries.end()) {
      spawn_timeline::Timeline fresh;
      fresh.agent_id = std::string(agent_id);
      fresh.remote = remote;
      it = state.spawn_timelines.entries.emplace(std::string(agent_id), std::move(fresh)).first;
    }
    it->second.attach_begin = spawn_timeline::Clock::now();
  }
  applog::info("spawn_timeline", fmt::format("stage=attach_begin agent={}", agent_id));
}

// What the preparation hands the spawn.
struct Prepared {
  launch_prep::PreparedLaunch launch;
  std::optional<std::string> remote_conf;
  // Stays Probe unless the fast path supplies the launch. Existing also makes agent_attach skip
  // the look-up for a missing program.
  pty::SessionMode mode = pty::SessionMode::Probe;
};

// An agent on a host tries the fast path first, which has three results: an error ends the attach,
// a launch is used as it is, and an empty value falls through to the full preparation of clone and
// port.
std::expected<Prepared, std::string> ta_prepare(agents_plugin::AppState& state, std::string_view agent_id,
                                                const launch_prep::AttachMeta& meta, const transport::Transport& box) {
  Prepared out;
  if (meta.host) {
    auto fast = host_links::remote_reattach_fast_path(state, agent_id, meta, box);
    if (!fast) return std::unexpected(std::move(fast.error()));
    if (*fast) {
      out.launch = std::move((*fast)->launch);
      out.remote_conf = std::move((*fast)->tmux_conf);
      out.mode = pty::SessionMode::Existing;
      return out;
    }
  }
  auto launch = launch_prep::prepare_clone_and_port(state, agent_id, meta);
  if (!launch) return std::unexpected(std::move(launch.error()));
  out.launch = std::move(*launch);
  // Built after the clone and port step because the spec needs `port_base`. Only the tmux
  // configuration is taken from it; the command line and working directory remain those of
  // `out.launch`.
  if (meta.host && meta.host->remote_base_root) {
    auto remote = host_links::remote_launch_spec(agent_id, meta, meta.host->ssh_target, *meta.host->remote_base_root,
                                               out.launch.port_base, std::nullopt);
    if (!remote) return std::unexpected(std::move(remote.error()));
    out.remote_conf = std::move(remote->tmux_conf);
  }
  return out;
}

// The spawn error the user sees. A tmux that could not be started here
// ("start tmux: ..." or, on this computer, "invoke tmux <what>: ...", with
// the system's error number last) keeps that number, so a missing program
// reads as tmux not installed.
std::string ta_spawn_error(const std::string& chain, bool local) {
  spawn_timeline::SpawnError error{chain, std::nullopt};
  static constexpr std::string_view kOs = "(os error ";
  const bool started_tmux = chain.find("start tmux: ") != std::string::npos ||
                            (local && chain.find("invoke tmux ") != std::string::npos);
  const auto os = chain.rfind(kOs);
  if (started_tmux && os != std::string::npos) {
    int n = 0;
    // For "start tmux: No such file or directory (os error 2)" the last marker is found and the
    // loop reads 2, stopping at the parenthesis. A chain that is not about starting tmux gets no
    // number, so another program's error 2 is not reported as tmux missing.
    for (std::size_t i = os + kOs.size(); i < chain.size() && chain[i] >= '0' && chain[i] <= '9'; ++i)
      n = n * 10 + (chain[i] - '0');
    error.tmux_start_errno = n;
  }
  return spawn_timeline::map_spawn_err(error);
}

// Asks the engine to let go of its child for this agent before a new session is spawned. The
// result is only logged: the spawn goes ahead after a timeout too, and outcomes other than the two
// below leave no log line.
void ta_release_before_spawn(agents_plugin::AppState& state, std::string_view agent_id,
                             std::chrono::milliseconds wait) {
  const corrald_client::ClientPtr client = gui::existing_corrald_for_agent(state, agent_id);
  // The adapter's result is converted by its number, so its values have to stay in step with
  // ReleaseOutcome.
  const auto outcome =
      static_cast<corrald_client::ReleaseOutcome>(command_adapters::release_engine_child(client, agent_id, wait));
  if (outcome == corrald_client::ReleaseOutcome::Released) {
    applog::info("gui.release_before_spawn", fmt::format("agent={} outcome=released", agent_id));
  } else if (outcome == corrald_client::ReleaseOutcome::NotConfirmed) {
    applog::info("gui.release_before_spawn", fmt::format("agent={} outcome=timeout", agent_id));
  }
}

// Only words the spawn log line. `in_place` is tested first, so it wins if both flags are set.
std::string_view ta_mode_word(const launch_prep::PreparedLaunch& launch) {
  if (launch.in_place) return "in-place";
  if (launch.uses_clone) return "isolated";
  return "unknown";
}

// The program a new pane of an agent on an SSH host would start, when the
// host does not find it: that pane ends at once and tmux closes the session
// with it. The pane runs it through `bash -c` in the environment an ssh
// command gets there, and so does the look-up. A look-up that cannot be made
// finds nothing missing: the spawn goes on as it would.
std::optional<std::string> ta_missing_program(const transport::Transport& box, const std::vector<std::string>& argv) {
  if (!box.is_ssh() || argv.empty()) return std::nullopt;
  // The second "bash" becomes $0 and the program's name $1. Passing the name as an argument keeps
  // spaces or quotes in it from being read as part of the script.
  auto ran = transport::exec_bounded(box, {"bash", "-c", "command -v -- \"$1\"", "bash", argv.front()},
                                     kProgramLookupBudget);
  // Only status 1, with which `command -v` says "not found", counts as missing. Other failures,
  // such as 255 from ssh when the connection breaks, say nothing about the program and must not
  // refuse the attach.
  if (!ran || ran->status.code() != 1) return std::nullopt;
  return argv.front();
}

// Runs after the spawn because the settings need a running tmux server, which the spawn may have
// only just started. The two settings are tried independently, and a failure is logged without
// failing the attach.
void ta_theme(agents_plugin::AppState& state, const transport::Transport& box) {
  const bool dark = pty_app::theme_dark(state);
  if (auto set = tmux::set_pane_border_theme(box, dark); !set)
    applog::warn("set", fmt::format("pane border theme after spawn failed: {}", set.error()));
  if (auto set = tmux::set_theme_environment(box, dark); !set)
    applog::warn("set", fmt::format("theme environment after spawn failed: {}", set.error()));
}

}  // namespace

// Success does not imply a new process: a session that is already registered is resized or
// refreshed and kept. Ownership and listing come before anything that touches the host, and the
// checks for a registered session are repeated as the locks change, because another attach of the
// same agent can run at the same time.
std::expected<void, std::string> agent_attach(const std::shared_ptr<agents_plugin::AppState>& shared,
                                              std::string_view agent_id, std::uint16_t rows, std::uint16_t cols,
                                              const AttachOptions& options) {
  agents_plugin::AppState& state = *shared;
  const std::string id(agent_id);
  path_env::ensure_probe_resolvable();

  auto meta = host_links::resolve_attach_meta(state, id);
  if (!meta) return std::unexpected(std::move(meta.error()));
  const auto in_flight = cleanup::LaunchInFlight::enter(state, id);  // cleanup leaves the clone alone meanwhile
  const bool remote = meta->host.has_value();
  const std::optional<transport::HostConn> conn = ta_conn(*meta);
  // Restart, probe and split derive the name from the same two ids, which is how they reach the
  // session made here.
  const std::string session_name = workspace::session_name(meta->project_id, id);

  // Ownership, then the listing: a refusal never reaches the registry.
  agent_ownership::Owners& owners = state.ownership.owners;
  // Read before claiming, so that a refused listing gives back only a claim made by this call.
  // Releasing unconditionally would drop ownership that an earlier attach still relies on.
  const bool held_before = owners.holds(id);
  const agent_ownership::ClaimOutcome claim = owners.claim(state.dirs(), id);
  if (const auto* refused = std::get_if<agent_ownership::Refused>(&claim)) {
    if (const corrald_client::ClientPtr existing = gui::existing_corrald_for_agent(state, id)) {
      gui::AppLaunchServices services;
      services.release_child_on_refusal(existing, id);
    }
    return std::unexpected(agent_ownership::owned_elsewhere_error(refused->holder));
  }
  if (auto error = agent_ownership::claim_outcome_error(claim)) return std::unexpected(std::move(*error));
  thread_gate::MarkerAdmission admission;
  if (auto listed = thread_gate::listed_for_app(state, state.store(), admission, meta->project_id, id); !listed) {
    if (!held_before) owners.release(id);
    const std::string& text = listed.error();
    // The log keeps just the reason before the first colon, or the whole text if it has none; the
    // caller receives the full error.
    applog::info("agent_attach.refused",
                 fmt::format("agent={} reason={}", id, std::string_view(text).substr(0, text.find(':'))));
    return std::unexpected(text);
  }
  // Placed after both checks, so a refused attach does not count as activity of the agent.
  spawn_timeline::stamp_agent_active_now(state, state.store(), id);

  const transport::Transport box = host_links::transport_for_host(conn);
  if (conn) transport::ensure_host_master(state.masters, *conn);

  // A registered session: re-attach, unless it is a dead remote client.
  Session stale;
  {
    // A unique_lock, because the re-attach branch must let go early: it goes on to take the split
    // ratio's mutex and to run tmux commands, which should not hold up other users of the map.
    std::unique_lock lock(state.sessions_mutex);
    const auto it = state.sessions.find(id);
    if (it != state.sessions.end() && it->second && *it->second) {
      const Session& held = *it->second;
      // Only a remote session is replaced when its client has stopped; a local one takes the
      // re-attach branch whatever `running` says.
      if (remote && !held->running->load()) {
        stale = spawn_timeline::take_session(state.sessions, id);
        // The port forward is dropped along with the dead client, and ensure_agent_port_forward
        // further down sets it up for the new launch.
        transport::invalidate_agent_port_forward(state.masters, id);
        applog::info("agent_attach", fmt::format("agent={} evicted stale dead remote session; reattaching fresh", id));
      } else {
        // Copied because `held` refers into the map and must not be used once the lock is released
        // below.
        const std::optional<std::string> tty = held->tty;
        if (auto resized = held->resize(rows, cols); !resized)
          applog::warn("agent_attach", fmt::format("reattach resize failed agent={}: {}", id,
                                                   ta_outermost(resized.error())));
        if (held->repaint_mosh())
          applog::info("mosh.repaint", fmt::format("agent={} SIGCONT full-frame repaint on reattach", id));
        lock.unlock();
        const std::optional<float> ratio = ta_split_ratio(state, id);
        applog::info("agent_attach", fmt::format("reattach agent={} rows={} cols={}", id, rows, cols));
        tmux::reassert_ratio_and_refresh(box, session_name, ratio, tty);
        return {};
      }
    }
  }
  // Retired with the mutex free, so that ending the old client does not block other agents'
  // look-ups.
  if (stale) stale->retire();

  ta_mark_attach_begin(state, id, remote);
  auto prepared = ta_prepare(state, id, *meta, box);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const launch_prep::PreparedLaunch& launch = prepared->launch;
  // A session in Existing mode already has its program running, so there is nothing to look up.
  // For the others the check comes before the spawn is marked and the port forwarded, so a refusal
  // leaves neither behind.
  if (prepared->mode != pty::SessionMode::Existing) {
    if (const std::optional<std::string> missing = ta_missing_program(box, launch.argv)) {
      applog::info("agent_attach.refused", fmt::format("agent={} reason=providerProgramMissing program={}", id,
                                                       enginelog::value(transport::log_path(*missing))));
      // The reason and the program's name are joined by a colon, for example
      // "providerProgramMissing:claude". The name is given as it stands here, while the log line
      // above passes it through log_path.
      return std::unexpected("providerProgramMissing:" + *missing);
    }
  }
  pty_app::mark_spawn_start(state, id, remote, meta->has_durable_slot);
  // Has to follow the preparation, since `launch.port_base` is not known before it.
  if (conn) {
    host_links::ensure_agent_port_forward(state.masters, id, *conn, launch.port_base);
    host_links::spawn_host_spare_refresh(state, conn->id);
  }

  pty::SessionHost host = pty_app::session_host(shared, mosh_hooks(shared));
  host.mosh_window = options.mosh_window;
  std::optional<transport::MoshServer> mosh = host_links::resolve_mosh_attach(state, id, conn, box, options.mosh);
  // Tested before `remote`, so that a WSL host is not marked as ssh or mosh. A local agent gets no
  // transport mark at all.
  if (box.is_wsl()) {
    pty_app::mark_transport(state, id, "wsl", std::nullopt);
  } else if (remote) {
    pty_app::mark_transport(state, id, mosh ? "mosh" : "ssh", std::nullopt);
  }

  // One spawn of the agent at a time; a session registered meanwhile wins.
  const std::shared_ptr<thread_gate::Guard> guard = thread_gate::spawn_guard_for(state.gates, id);
  // Held until the function returns, so it covers the spawn and the registration. `guard` is
  // declared first and therefore outlives the lock on it. agent_restart takes the same guard, so
  // it cannot drop the session halfway through a spawn.
  std::lock_guard spawning(*guard);
  // The earlier look at the map was made without the guard, so two attaches can both have found
  // nothing. The second one waits above, then finds the first one's session here and spawns
  // nothing.
  if (const Session existing = ta_registered(state, id)) {
    host_links::refresh_client(box, session_name, existing->tty);
    return {};
  }
  // Comes after the second check, so an attach that reuses a session does not ask the engine to
  // release anything.
  ta_release_before_spawn(state, id, options.release_wait);

  applog::info("spawn", fmt::format("agent={} mode={} model={} effort={} cwd={}", id, ta_mode_word(launch),
                                    spawn_timeline::argv_flag_value(launch.argv, "--model"),
                                    spawn_timeline::argv_flag_value(launch.argv, "--effort"),
                                    remote ? transport::log_path(launch.working_dir) : launch.working_dir.string()));

  pty::SpawnRequest request;
  if (auto timeline = spawn_timeline::take_spawn_timeline(state, id)) request.timeline = pty_app::spawn_marks(*timeline);
  request.agent_id = id;
  request.project_id = meta->project_id;
  request.session = session_name;
  request.cwd = launch.working_dir;
  request.argv = launch.argv;
  request.remote_conf = prepared->remote_conf;
  request.mosh = std::move(mosh);
  request.transport = box;
  request.port_base = launch.port_base;
  request.rows = rows;
  request.cols = cols;
  request.mode = prepared->mode;
  auto spawned = pty::spawn_session(host, std::move(request));
  if (!spawned) return std::unexpected(ta_spawn_error(spawned.error(), box.is_local()));
  ta_theme(state, box);

  Session kept;
  {
    // The look and the insert share one hold of the mutex, so no other session can be registered
    // between them. If one got in during the spawn without taking the guard, it stays, and the new
    // one is retired after the lock is released.
    std::lock_guard lock(state.sessions_mutex);
    const auto it = state.sessions.find(id);
    if (it != state.sessions.end() && it->second && *it->second) {
      kept = *it->second;
    } else {
      state.sessions[id] = *spawned;
    }
  }
  if (kept) {
    applog::warn("agent_attach",
                 fmt::format("agent={} concurrent spawn detected; killing extra session, reusing existing", id));
    (*spawned)->retire();
    host_links::refresh_client(box, session_name, kept->tty);
  } else {
    host_links::refresh_client(box, session_name, std::nullopt);
  }
  return {};
}

// Ends the agent's tmux session and forgets its split ratio, subscribers and registered session.
// It starts nothing itself: the next agent_attach finds no entry in the map and goes through
// preparation and spawn.
std::expected<void, std::string> agent_restart(agents_plugin::AppState& state, std::string_view agent_id) {
  const std::string id(agent_id);
  auto meta = host_links::resolve_attach_meta(state, id);
  if (!meta) return std::unexpected(std::move(meta.error()));
  const transport::Transport box = host_links::transport_for_host(ta_conn(*meta));
  const std::string session_name = workspace::session_name(meta->project_id, id);
  // A failed kill is only logged, so the rest of the state is still cleared when, say, the host
  // cannot be reached.
  if (auto killed = command_adapters::kill_terminal_session(box, session_name); !killed)
    applog::warn("kill_session(" + session_name + ")", fmt::format("failed during restart: {}",
                                                                     ta_outermost(killed.error())));
  {
    std::lock_guard lock(state.split_ratios_mutex);
    state.split_ratios.erase(id);
  }
  {
    std::lock_guard lock(state.pty_subscribers_mutex);
    state.pty_subscribers.erase(id);
  }
  Session dropped;
  {
    // The guard comes before the sessions mutex, as in agent_attach; the opposite order could
    // deadlock the two. The inner scope releases both before the session is retired.
    const std::shared_ptr<thread_gate::Guard> guard = thread_gate::spawn_guard_for(state.gates, id);
    std::lock_guard spawning(*guard);
    std::lock_guard lock(state.sessions_mutex);
    dropped = spawn_timeline::take_session(state.sessions, id);
  }
  if (dropped) dropped->retire();
  return {};
}

// Tells whether the tmux session of an agent on a host still exists, answering "alive", "gone",
// "unreachable" or "reconnecting". It does not attach: after "alive" it just clears a dead client
// out of the map, so that the next agent_attach spawns a fresh one.
std::expected<std::string, std::string> agent_probe_session(agents_plugin::AppState& state,
                                                            std::string_view agent_id) {
  const std::string id(agent_id);
  auto meta = host_links::resolve_attach_meta(state, id);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!meta->host) return std::unexpected(std::string("reconnect probe is only for remote agents"));
  // While another flight for the agent is open, the call answers "reconnecting" at once, without
  // contacting the host. `flight` is kept in a local until return so that it spans the whole
  // probe.
  std::optional<tmux::ReattachFlight> flight = tmux::ReattachFlight::begin(state.reattach_flights, id);
  if (!flight) return std::string("reconnecting");

  const transport::HostConn conn = host_links::host_conn_of(*meta->host);
  transport::ensure_host_master(state.masters, conn);
  host_links::spawn_host_spare_refresh(state, conn.id);
  const transport::Transport box = host_links::transport_for_host(conn);
  const std::string session_name = workspace::session_name(meta->project_id, id);
  tmux::Blocking exec;
  auto outcome = tmux::probe_session(exec, box, session_name);
  if (!outcome) {
    applog::warn("agent_probe_session", fmt::format("agent={} probe failed: {}", id, outcome.error()));
    return std::unexpected(ta_outermost(outcome.error()));
  }
  // Both tables are indexed by the numeric value of CallOutcome, so their order must match the
  // enum's, with Succeeded first. An added fourth value would read past their end unless both grow
  // with it.
  static constexpr std::string_view kLogged[] = {"Alive", "Gone", "Unreachable"};
  static constexpr std::string_view kReply[] = {"alive", "gone", "unreachable"};
  const auto index = static_cast<std::size_t>(*outcome);
  applog::info("agent_probe_session", fmt::format("agent={} outcome={}", id, kLogged[index]));
  // A stopped client is cleared only when there is a session to reconnect to. After "gone" or
  // "unreachable" the entry stays in the map, and a client that is still running is left alone in
  // every case.
  if (*outcome == tmux::CallOutcome::Succeeded) {
    Session stale;
    {
      std::lock_guard lock(state.sessions_mutex);
      const auto it = state.sessions.find(id);
      if (it != state.sessions.end() && it->second && *it->second && !(*it->second)->running->load()) {
        stale = spawn_timeline::take_session(state.sessions, id);
        transport::invalidate_agent_port_forward(state.masters, id);
        applog::info("agent_probe_session", fmt::format("agent={} evicted stale session for reconnect", id));
      }
    }
    if (stale) stale->retire();
  }
  return std::string(kReply[index]);
}

std::expected<void, std::string> split_terminal(agents_plugin::AppState& state, std::string_view agent_id,
                                                std::string_view direction) {
  const std::string id(agent_id);
  auto meta = host_links::resolve_attach_meta(state, id);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // Checked after the agent is resolved, so an unknown agent is reported first. The match is
  // exact: "Down" is refused. Past this point `direction == "down"` is enough, because false can
  // only mean "right".
  if (direction != "right" && direction != "down") {
    const std::string error = fmt::format("unknown split direction {} (expected 'right' or 'down')", json::quoted(direction));
    applog::warn("split_terminal(" + id + ")", "rejected direction: " + error);
    return std::unexpected(error);
  }
  const transport::Transport box = host_links::transport_for_host(ta_conn(*meta));
  const std::string session_name = workspace::session_name(meta->project_id, id);
  // Exactly the agent's session: its shell session's name begins with it.
  if (auto split = tmux::split_window(box, tmux::exact_window(session_name), direction == "down"); !split) {
    applog::warn("split_window(" + session_name + ")", "failed: " + ta_outermost(split.error()));
    // Asked only once the split has failed, to tell an ended session from other causes. The
    // comparison with `false` needs a definite no; otherwise the split's own error is returned.
    if (tmux::has_session(box, session_name) == false)
      return std::unexpected(std::string("the agent's terminal session has ended: attach it again to split it"));
    return std::unexpected(ta_outermost(split.error()));
  }
  return {};
}

// Starts from the registered session, not from the agent's metadata, and uses that session's own
// name to find the transport. An agent whose tmux session runs without being registered here
// therefore gets "agent not attached". The tmux call runs without the sessions mutex, on a copy
// that keeps the session alive.
std::expected<std::string, std::string> capture_pane(agents_plugin::AppState& state, std::string_view agent_id) {
  const Session session = ta_registered(state, agent_id);
  if (!session) return std::unexpected(std::string("agent not attached"));
  auto box = host_links::resolve_transport_by_session(state, session->session);
  if (!box) return std::unexpected(std::move(box.error()));
  auto captured = tmux::capture_active_pane(*box, session->session);
  if (!captured) return std::unexpected(ta_outermost(captured.error()));
  return std::move(*captured);
}

}  // namespace terminal_attach
