// Each remote agent's block of 100 TCP ports (from its port base, cut at
// 65535), forwarded from this computer's loopback to the same ports on its
// host over the host's control master; and the reaper of a degraded master,
// which opens the forwards of its agents again over a fresh master.
//
// Every call blocks for its ssh runs (a forward control 15 s; the reaper a
// master exit, check and open); call it from the blocking pool or a plain
// thread. The forward table's mutex is never held while ssh runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace agents_plugin {
class AppState;
}

namespace host_links {

// Records the agent's forward over the connection's host and, when the agent
// had no record (for any host), asks the master to forward the block from
// `port_base`: "agent_port_forward_opened ..." on success; on failure
// "agent_port_forward_open_failed ..." and the record removed, so the next
// attach tries again. Never fails to its caller.
void ensure_agent_port_forward(transport::HostMasters& masters, std::string_view agent_id,
                               const transport::HostConn& conn, std::uint16_t port_base);

// Removes the agent's record and, when it had one, cancels the block's
// forward ("agent_port_forward_closed ..." or "agent_port_forward_close_failed ...").
void close_agent_port_forward(transport::HostMasters& masters, std::string_view agent_id,
                              const transport::HostConn& conn, std::uint16_t port_base);

// Why this instance must leave the hosts' masters up, or none when it runs
// alone: every instance of this home shares the control sockets, and with
// them the forwards, engine links and panes of the others, so only the last
// one ends a master. One that cannot tell ends none (`unsure`). The one rule
// of the degraded-master reap, its scheduling and the exit.
struct MastersShared {
  bool unsure = false;
  std::string fields;  // "peers=<n>" or "reason=<code>"

  bool operator==(const MastersShared&) const = default;
};
std::optional<MastersShared> masters_shared(agents_plugin::AppState& state);

// "master_degraded host_id=<id> master kept for other instances <fields>":
// INFO, or WARN when `shared` is unsure.
void log_degraded_master_kept(std::string_view host_id, const MastersShared& shared);

// A thread body, started when ssh fell back off the host's control master:
// reaps the master, removes an orphaned control socket, and when agents had
// forwards over it, pre-warms a fresh master and forwards each of them that
// still exists with a port slot again ("master_degraded host_id=<id>
// re-established port forwards agents=<n>/<total>"). The master is shared as
// at the exit (reap_all_host_masters): while another instance of this home
// runs, or the instances cannot be read, nothing is reaped ("master_degraded
// host_id=<id> master kept for other instances peers=<n>" or "... reason=<code>").
// A socket where a master still answers is never removed.
void reap_degraded_master(agents_plugin::AppState& state, const transport::HostConn& conn);

// The application's exit: every control master of the table and of each
// stored host's control path is told to exit (transport::reap_all_masters),
// unless another instance of this home still runs ("host.masters_kept
// peers=<n>") or the instances cannot be read ("host.masters_kept
// reason=declarationsUnreadable"): the masters are shared, so the last
// instance ends them. Blocks for the ssh runs.
void reap_all_host_masters(agents_plugin::AppState& state);

}  // namespace host_links
