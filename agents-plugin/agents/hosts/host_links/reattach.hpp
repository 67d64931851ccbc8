// What the attach of a remote agent needs beside its forwards: the re-attach
// fast path (a session still alive on its host skips clone preparation and
// seeding), the remote launch line and tmux configuration, the once-per-run
// refresh of the host's Claude Code hooks files, the transport of a tmux
// session name, and the refresh of a session's tmux clients.
//
// Everything but resolve_transport_by_session blocks for tmux or ssh runs
// (each bounded); call it from the blocking pool or a plain thread. The
// workspace mutex is held only for look-ups, never across a run.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/launch_services/types.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace agents_plugin {
class AppState;
}

namespace host_links {

// The refusal of a host whose support paths cannot be named.
inline constexpr std::string_view kHostNotProvisioned =
    "host is not provisioned yet (probe/provision it before adding a remote agent)";

// A remote agent's launch line and its host's tmux configuration.
struct RemoteLaunchSpec {
  std::vector<std::string> argv;  // program first
  std::string tmux_conf;          // <base>/support/tmux.conf
};

// The harness's terminal line for the agent on its host, with the hooks
// settings <base>/support/vantory-hooks-settings.json; for a Claude Code
// agent `claude_path` replaces the program when it is the default name.
// `continue_last` continues the latest conversation (a terminal launch
// without a session to resume). Error: kHostNotProvisioned for a base root
// that is not valid UTF-8.
std::expected<RemoteLaunchSpec, std::string> remote_launch_spec(std::string_view agent_id,
                                                                const launch_prep::AttachMeta& meta,
                                                                std::string_view alias, std::string_view base_root,
                                                                std::optional<std::uint16_t> port_base,
                                                                const std::optional<std::string>& claude_path,
                                                                bool continue_last = false);

// A prepared launch that attaches to the agent's existing tmux session.
struct ReattachLaunch {
  launch_prep::PreparedLaunch launch;
  std::string tmux_conf;  // the host's tmux configuration
};

// When the agent is remote with a base root, a clone and a port slot and its
// tmux session lives on the host: the launch over the existing session (the
// probe's time recorded as a round-trip sample, the hooks refreshed once per
// run). None: the full preparation runs (also for a probe that failed or
// could not reach the host). An error only from remote_launch_spec.
std::expected<std::optional<ReattachLaunch>, std::string> remote_reattach_fast_path(
    agents_plugin::AppState& state, std::string_view agent_id, const launch_prep::AttachMeta& meta,
    const transport::Transport& box);

// Once per host and run: a thread that rewrites the host's hooks files.
void spawn_remote_hooks_refresh(agents_plugin::AppState& state, std::string_view host_id,
                                const transport::Transport& box, const std::string& base_root);

// Writes <base>/support/vantory-claude-hooks.sh (executable) and
// vantory-hooks-settings.json over the transport; the outcome is logged
// ("hooks.refresh host support=updated base=<base>" or "hooks.refresh host
// failed: <error>").
void remote_hooks_refresh(const transport::Transport& box, const std::string& base_root);

// The transport of the agent whose tmux session is `session`: Local for an
// agent without host and for a name no agent has. Errors: "workspace mutex
// poisoned", "host not found for remote agent", host_conn's error text.
std::expected<transport::Transport, std::string> resolve_transport_by_session(agents_plugin::AppState& state,
                                                                              std::string_view session);

// Redraws the session's tmux clients: Local refreshes `client_tty` when
// given; a remote box refreshes every client of the session. Never fails;
// every tmux run is bounded by `deadline`.
void refresh_client(const transport::Transport& box, std::string_view session,
                    const std::optional<std::string>& client_tty,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace host_links
