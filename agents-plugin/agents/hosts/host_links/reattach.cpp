/*
 * Joins a remote agent to a tmux session that still runs on its host, and keeps that host's hooks
 * files and a session's clients fresh. remote_reattach_fast_path leads: it probes the session, has
 * remote_launch_spec build the command line, starts the hooks refresh and fills in the launch. Its
 * empty result sends the caller to the full preparation, while an error is a refusal. The hooks
 * refresh runs on a detached thread, at most once for each host id in the shared `hooks_refreshed`
 * set. resolve_transport_by_session and refresh_client work apart from that path.
 */
#include "agents-plugin/agents/hosts/host_links/reattach.hpp"

#include <thread>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/app_state/host_link_tables.hpp"
#include "agents-plugin/agents/hosts/host_links/attach.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/redact.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/escape.hpp"
#include "names/names.hpp"

namespace host_links {

namespace {

using transport::Transport;

// The style is fixed to Posix because the path is used on the host, whatever system this code runs
// on. "/srv/base" with "support" and "tmux.conf" gives "/srv/base/support/tmux.conf".
std::string hl_join(std::string_view base, std::initializer_list<std::string_view> segments) {
  return transport::remote_path_join(transport::PathStyle::Posix, base, segments);
}

}  // namespace

std::expected<RemoteLaunchSpec, std::string> remote_launch_spec(std::string_view agent_id,
                                                                const launch_prep::AttachMeta& meta,
                                                                std::string_view alias, std::string_view base_root,
                                                                std::optional<std::uint16_t> port_base,
                                                                const std::optional<std::string>& claude_path,
                                                                bool continue_last) {
  // The join replaces invalid bytes, so the base is checked as given.
  if (!vantory_names::is_valid_utf8(base_root)) return std::unexpected(std::string(kHostNotProvisioned));
  const std::string settings = hl_join(base_root, {"support", "vantory-hooks-settings.json"});
  const std::string conf = hl_join(base_root, {"support", "tmux.conf"});

  const harness::Harness& provider = harness::for_kind(meta.kind);
  // A missing permission mode falls back to the provider's own default, and a missing port base is
  // passed as 0. Designated initializers must follow the order in which LaunchInput declares its
  // fields, so a new one has to go in its proper place.
  harness::LaunchInput input{
      .agent_id = std::string(agent_id),
      .project_id = meta.project_id,
      .model = meta.model,
      .effort = meta.effort,
      .permission_mode = meta.permission_mode.value_or(std::string(provider.default_permission_mode())),
      .settings_file = settings,
      .remote_host = std::string(alias),
      .resume_session_id = meta.claude_session_id,
      .port_base = port_base.value_or(0),
      .isolated = true,
      .continue_last = continue_last,
      .stream = false,
  };
  // The line may come back empty or with a program other than provider.binary(). The condition
  // below tests for emptiness before it calls front(), and leaves a differing program alone.
  RemoteLaunchSpec launch{.argv = provider.launch(input).argv, .tmux_conf = conf};
  // The host's Claude Code path names Claude Code only: another kind's
  // program keeps its own name.
  if (claude_path && meta.kind == workspace::AgentKind::claude && !launch.argv.empty() &&
      launch.argv.front() == provider.binary())
    launch.argv.front() = *claude_path;
  return launch;
}

std::expected<std::optional<ReattachLaunch>, std::string> remote_reattach_fast_path(
    agents_plugin::AppState& state, std::string_view agent_id, const launch_prep::AttachMeta& meta,
    const Transport& box) {
  // Later steps dereference the host, its base root and the clone path without another test and
  // derive the port base from the slot, so all four are required before anything runs on the host.
  if (!meta.host || !meta.host->remote_base_root || !meta.clone_path || !meta.has_durable_slot) return std::nullopt;
  const std::string session = workspace::session_name(meta.project_id, agent_id);
  const std::string agent = enginelog::value(agent_id);

  const auto start = std::chrono::steady_clock::now();
  tmux::Blocking exec;
  auto probed = tmux::probe_session(exec, box, session);
  if (!probed) {
    applog::warn("remote_reattach_fast_path",
                 fmt::format("agent={} has-session probe failed, falling back to full prepare: {}", agent,
                             enginelog::escaped(probed.error())));
    return std::nullopt;
  }
  // This return comes before the sample is recorded: when the transport failed, the elapsed time
  // says nothing about the round trip to the host.
  if (*probed == tmux::CallOutcome::TransportFailure) return std::nullopt;
  record_rtt_sample(state, meta.host->host_id, std::chrono::steady_clock::now() - start);
  // A nonzero exit means tmux was reached but has no such session. The round trip did complete,
  // which is why its time is recorded first.
  if (*probed == tmux::CallOutcome::NonZero) return std::nullopt;

  const std::uint16_t base = launch_prep::port_base(meta.slot);
  std::optional<std::string> claude_path;
  {
    // The path is copied out so that the lock ends with this block. If the host is no longer in
    // the workspace, `claude_path` stays empty and the harness's own program name is used.
    auto ws = state.store().workspace.lock();
    for (const workspace::Host& h : ws->hosts) {
      if (h.id == meta.host->host_id) claude_path = h.remote_claude_path;
    }
  }
  const std::string& root = *meta.host->remote_base_root;
  auto launch = remote_launch_spec(agent_id, meta, meta.host->ssh_target, root, base, claude_path);
  // A refused base root is passed on as an error instead of nullopt, so the caller does not take
  // it for a request to run the full preparation.
  if (!launch) return std::unexpected(std::move(launch.error()));

  applog::info("remote_reattach_fast_path",
               fmt::format("agent={} session={} (alive; skipping seed)", agent, enginelog::value(session)));
  // Started only once the launch line is known to be good. The file writes happen on another
  // thread, so the attach does not wait for them.
  spawn_remote_hooks_refresh(state, meta.host->host_id, box, root);

  ReattachLaunch out;
  out.launch.working_dir = *meta.clone_path;
  out.launch.argv = std::move(launch->argv);
  out.launch.remote = launch_prep::RemoteLaunch{*meta.host};
  out.launch.slot = meta.slot;
  out.launch.port_base = base;
  out.launch.uses_clone = true;
  out.launch.in_place = false;
  out.tmux_conf = std::move(launch->tmux_conf);
  return out;
}

void spawn_remote_hooks_refresh(agents_plugin::AppState& state, std::string_view host_id, const Transport& box,
                                const std::string& base_root) {
  {
    std::lock_guard lock(state.host_links.hooks_refreshed.mutex);
    // emplace reports true only for the first insert of a host id, so later calls end here. The id
    // goes in before the refresh runs and is not taken out here when it fails, so a failed refresh
    // is not repeated by the next attach.
    if (!state.host_links.hooks_refreshed.ids.emplace(host_id).second) return;
  }
  // The detached thread can outlive the caller, so it captures copies of the transport and base
  // root and uses nothing from `state`.
  std::thread([box, base_root] { remote_hooks_refresh(box, base_root); }).detach();
}

void remote_hooks_refresh(const Transport& box, const std::string& base_root) {
  // The lambda returns void, so `return fail(...)` logs the reason and leaves the function in one
  // statement.
  const auto fail = [](std::string_view error) {
    applog::warn("hooks.refresh", "host failed: " + enginelog::escaped(error));
  };
  if (!vantory_names::is_valid_utf8(base_root)) return fail("remote path is not valid UTF-8");
  const std::string script = hl_join(base_root, {"support", "vantory-claude-hooks.sh"});
  const std::string settings = hl_join(base_root, {"support", "vantory-hooks-settings.json"});
  // The script is written first because the settings are built from its path. If this write fails,
  // the settings are not written, so new settings do not refer to a script that failed to arrive.
  if (auto wrote = host::materialize_remote_bytes(box, script, claude_hooks::script_text(), true); !wrote)
    return fail(wrote.error());
  if (auto wrote = host::materialize_remote_bytes(box, settings, claude_hooks::hooks_settings_json(script), false);
      !wrote)
    return fail(wrote.error());
  applog::info("hooks.refresh", "host support=updated base=" + enginelog::value(transport::log_path(base_root)));
}

std::expected<Transport, std::string> resolve_transport_by_session(agents_plugin::AppState& state,
                                                                   std::string_view session) {
  auto ws = state.store().workspace.lock();
  for (const workspace::Project& p : ws->projects) {
    for (const workspace::Agent& a : p.agents) {
      // The name is not taken apart. Each agent's session name is built again and compared, so the
      // match follows whatever format workspace::session_name uses.
      if (workspace::session_name(p.id, a.id) != session) continue;
      if (!a.host_id) return Transport::local();
      for (const workspace::Host& h : ws->hosts) {
        if (h.id != *a.host_id) continue;
        auto conn = transport::host_conn(h);
        if (!conn) return std::unexpected(std::move(conn.error()));
        return Transport::ssh(conn->alias, conn->control_path);
      }
      // An agent whose host id is not in the workspace gets an error, not the local transport,
      // which would send tmux commands for a remote session to this computer.
      return std::unexpected(std::string("host not found for remote agent"));
    }
  }
  return Transport::local();
}

void refresh_client(const Transport& box, std::string_view session, const std::optional<std::string>& client_tty,
                    std::chrono::milliseconds deadline) {
  // A local refresh needs a client's terminal; without one it does nothing and does not list the
  // session's clients.
  if (box.is_local()) {
    if (client_tty) (void)tmux::run_tmux(box, {"-L", "vantory", "refresh-client", "-t", *client_tty}, deadline);
    return;
  }
  // tmux can match a plain target by prefix, so the session is given in exact form; otherwise
  // clients of a session with a longer name could be listed.
  spawn_gate::Command list =
      box.tmux_command({"-L", "vantory", "list-clients", "-t", tmux::exact_session(session), "-F", "#{client_tty}"});
  tmux::Blocking exec(deadline);
  auto listed = exec.output(list);
  if (!listed) {
    applog::warn("refresh_remote_clients", fmt::format("list-clients failed session={}: {}",
                                                       enginelog::value(session), enginelog::escaped(listed.error())));
    return;
  }
  std::string_view rest = listed->stdout_bytes;
  // Takes one line per pass. "/dev/pts/1\r\n/dev/pts/2" gives both terminals: the first loses its
  // "\r", and the second, with no newline after it, takes the remainder and empties `rest`, which
  // ends the loop. The views point into `listed`, which has to outlive them.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The result is dropped so that one failed client does not stop the rest. `deadline` applies
    // to each run, not to the whole call: with 10 s and three clients, the listing and refreshes
    // together may take up to 40 s.
    if (!line.empty()) (void)tmux::run_tmux(box, {"-L", "vantory", "refresh-client", "-t", std::string(line)}, deadline);
  }
}

}  // namespace host_links
