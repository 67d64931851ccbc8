// The attach facts of an agent (its project, clone, host connection and port
// slot, read from the user's workspace), the agent's port slot with the
// reservations that keep two agents prepared at once apart, and the choice
// between mosh and SSH for a remote terminal, with the background jobs that
// feed it: the round-trip measurement, the mosh-server detection and the
// re-probe of a host mosh could not reach.
//
// resolve_attach_meta and port_slot_for hold the workspace mutex (the
// reservations' inside it) and run nothing. resolve_mosh_attach takes one
// table lock at a time and blocks only for rule 9's preflight (no lock
// held). The jobs run on detached threads of their own, holding the state
// weakly; they take the workspace for writing only to change and save a host
// record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/launch_services/types.hpp"
#include "agents-plugin/hosts_and_terminals/transport/mosh_preflight.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}

namespace host_links {

struct Tables;

// The locale the mosh client and server run under.
inline constexpr std::string_view kMoshLocale = "C.UTF-8";
// Round trips of at least this many milliseconds make mosh worth its start.
inline constexpr std::uint64_t kMoshMinRttMs = 200;
// Samples longer than this are implausible and not kept.
inline constexpr std::uint64_t kMaxRttSampleMs = 1500;

// The attach facts of an agent. Errors: "workspace mutex poisoned", "agent
// not found", "host not found for remote agent", host_conn's error text.
std::expected<launch_prep::AttachMeta, std::string> resolve_attach_meta(agents_plugin::AppState& state,
                                                                        std::string_view agent_id);

// The connection facts of an attach's host.
transport::HostConn host_conn_of(const launch_prep::HostConnection& host);

// Ssh with the connection's alias and control path; Local without one.
transport::Transport transport_for_host(const std::optional<transport::HostConn>& conn);

// The agent's slot: its `portSlot`; else a slot reserved for it that no agent
// of the project records; else the smallest slot neither recorded nor
// reserved by another agent of the project, now reserved. Drops the
// project's reservations whose agent left it or records a slot of its own.
// The caller holds the workspace mutex.
std::uint32_t port_slot_for(Tables& tables, const workspace::Project& project, const workspace::Agent& agent);

// Stores a round trip of the host, in whole milliseconds (truncated), when it
// is at most 1.5 s; a longer one (1.5 s and a nanosecond already) is logged
// "mosh.rtt host sample=implausible rtt_ms=<ms>" and dropped. A new sample
// replaces the host's last one.
void record_rtt_sample(agents_plugin::AppState& state, std::string_view host_id,
                       std::chrono::steady_clock::duration rtt);
// The same for a round trip already in milliseconds.
void record_rtt_sample(agents_plugin::AppState& state, std::string_view host_id, std::uint64_t rtt_ms);

// The budgets of the mosh decision's runs; tests scale them down.
struct MoshBudgets {
  std::chrono::milliseconds preflight = host::kMoshPreflightBudget;
  std::chrono::milliseconds detect{std::chrono::seconds(60)};
  std::chrono::milliseconds rtt{std::chrono::seconds(15)};
};

// Mosh (its server and locale) or SSH (none) for the agent's terminal; never
// fails, every doubt ends in SSH with its reason logged
// ("agent_attach.transport agent_id=<id> transport=<ssh|mosh> ...").
std::optional<transport::MoshServer> resolve_mosh_attach(agents_plugin::AppState& state, std::string_view agent_id,
                                                         const std::optional<transport::HostConn>& host,
                                                         const transport::Transport& box,
                                                         const MoshBudgets& budgets = {});

// Once per host and run: a thread that runs the mosh preflight again and
// stores its answer ("mosh.reprobe host reachable=<flag>"); nothing for a
// host without a known mosh-server.
void spawn_mosh_reprobe(agents_plugin::AppState& state, const transport::HostConn& conn,
                        const transport::Transport& box, const MoshBudgets& budgets = {});
// A thread that times `true` over the host's SSH and records the sample.
void spawn_ssh_rtt_measure(agents_plugin::AppState& state, std::string_view host_id, const transport::Transport& box,
                           const MoshBudgets& budgets = {});
// Once per host and run: a thread that looks for mosh-server on the host and
// stores its path in the host's record.
void spawn_mosh_server_detect(agents_plugin::AppState& state, const transport::HostConn& conn,
                              const transport::Transport& box, const MoshBudgets& budgets = {});
// Once per host and run: a thread that runs the remote spare pass of each of
// the host's `seededProjects` in turn (through the state's spares service;
// none runs nothing). Nothing for a host already refreshed in this run, an
// unknown host, or a host that seeds no project; a host without a remote base
// root logs "remote_spare.refresh host_id=<id> project=- outcome=skipped
// reason=unprovisioned dur_ms=0". Returns at once. The attach, the reconnect
// probe and the launch of a remote agent call it.
void spawn_host_spare_refresh(agents_plugin::AppState& state, std::string_view host_id);

// Stores the host's `moshReachable`; failures are logged.
void persist_mosh_reachable(agents_plugin::AppState& state, std::string_view host_id, bool reachable);

}  // namespace host_links
