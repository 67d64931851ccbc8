/*
 * Opens and cancels agents' port forwards over a host's ssh control master, and ends masters that
 * no other instance shares. `masters.forwards` maps an agent id to the id of the host its forward
 * runs over; opening and closing change that entry under its mutex before ssh runs, so the entry
 * works as a claim and the mutex is free meanwhile. Both reapers ask masters_shared first and only
 * log when it returns a value. The degraded reap lists the host's forwarded agents before reaping,
 * then sends those that still have a port slot back through ensure_agent_port_forward.
 */
#include "agents-plugin/agents/hosts/host_links/forwards.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"

namespace host_links {

namespace {

using transport::Transport;

std::string hl_fields(std::string_view agent_id, const transport::HostConn& conn, std::uint16_t port_base) {
  return fmt::format("agent={} host_id={} port_base={}", enginelog::value(agent_id), enginelog::value(conn.id),
                     port_base);
}

// `before` is joined to `shared.fields` without a separator, so a caller that passes it must end
// it with a space, as log_degraded_master_kept does.
void hl_log_kept(std::string_view event, const MastersShared& shared, std::string_view before = {}) {
  const std::string line = std::string(before) + shared.fields;
  if (shared.unsure) {
    applog::warn(event, line);
  } else {
    applog::info(event, line);
  }
}

}  // namespace

// A count of 2 peers gives {false, "peers=2"}, and a count that cannot be read gives `unsure` with
// the error as its reason. Only a count of 0 gives nullopt, the one result that lets a reaper go
// on.
std::optional<MastersShared> masters_shared(agents_plugin::AppState& state) {
  const std::expected<std::size_t, std::string> peers =
      agent_ownership::live_peer_instances(state.ownership, state.dirs());
  if (!peers) return MastersShared{true, "reason=" + peers.error()};
  if (*peers > 0) return MastersShared{false, fmt::format("peers={}", *peers)};
  return std::nullopt;
}

void log_degraded_master_kept(std::string_view host_id, const MastersShared& shared) {
  hl_log_kept("master_degraded", shared, "host_id=" + enginelog::value(host_id) + " master kept for other instances ");
}

void ensure_agent_port_forward(transport::HostMasters& masters, std::string_view agent_id,
                               const transport::HostConn& conn, std::uint16_t port_base) {
  {
    std::lock_guard lock(masters.forwards_mutex);
    // try_emplace leaves an existing entry untouched, so an agent already recorded, even for
    // another host, causes no ssh run. Because the entry goes in before ssh starts, only the first
    // of two concurrent calls for one agent asks for the forward.
    auto [it, inserted] = masters.forwards.try_emplace(std::string(agent_id), conn.id);
    if (!inserted) return;
  }
  const Transport box = Transport::ssh(conn.alias, conn.control_path);
  auto done = box.port_forward_control(Transport::ForwardOp::Forward, port_base);
  if (done) {
    applog::info("agent_port_forward_opened", hl_fields(agent_id, conn, port_base));
    return;
  }
  applog::warn("agent_port_forward_open_failed",
               hl_fields(agent_id, conn, port_base) + ": " + enginelog::escaped(done.error()));
  std::lock_guard lock(masters.forwards_mutex);
  auto it = masters.forwards.find(agent_id);
  // The mutex was free during the ssh run, so the entry may have been removed or replaced since.
  // It is erased only while it still names this host, which keeps a record made meanwhile for a
  // different one.
  if (it != masters.forwards.end() && it->second == conn.id) masters.forwards.erase(it);
}

void close_agent_port_forward(transport::HostMasters& masters, std::string_view agent_id,
                              const transport::HostConn& conn, std::uint16_t port_base) {
  {
    std::lock_guard lock(masters.forwards_mutex);
    auto it = masters.forwards.find(agent_id);
    if (it == masters.forwards.end()) return;
    // The record goes before the cancel and is not put back when the cancel fails, so a later
    // ensure_agent_port_forward asks for the forward again.
    masters.forwards.erase(it);
  }
  const Transport box = Transport::ssh(conn.alias, conn.control_path);
  auto done = box.port_forward_control(Transport::ForwardOp::Cancel, port_base);
  if (done) {
    applog::info("agent_port_forward_closed", hl_fields(agent_id, conn, port_base));
  } else {
    applog::warn("agent_port_forward_close_failed",
                 hl_fields(agent_id, conn, port_base) + ": " + enginelog::escaped(done.error()));
  }
}

void reap_degraded_master(agents_plugin::AppState& state, const transport::HostConn& conn) {
  const std::string id = enginelog::value(conn.id);
  if (const std::optional<MastersShared> shared = masters_shared(state)) {
    // Ending it would drop the other instances' links with it; this one goes
    // on without multiplexing meanwhile.
    log_degraded_master_kept(conn.id, *shared);
    return;
  }
  std::vector<std::string> agents;
  {
    // The ids are copied out because ensure_agent_port_forward locks this same mutex further down,
    // and they are collected before the reap so that the list shows the forwards as they stood
    // over the old master.
    std::lock_guard lock(state.masters.forwards_mutex);
    for (const auto& [agent, host] : state.masters.forwards) {
      if (host == conn.id) agents.push_back(agent);
    }
  }
  transport::reap_host_master(state.masters, conn.id);

  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the path counts as existing. A
  // path that cannot be examined yields a status that exists() takes as false, and the whole step
  // is skipped.
  if (!conn.control_path.empty() && std::filesystem::exists(std::filesystem::symlink_status(conn.control_path, ec))) {
    // A master that outlived its exit, or one opened there since by any
    // ssh call, listens at this socket: unlinked, it would run on unreachable.
    if (transport::master_answers(conn.alias, conn.control_path, state.masters.budgets.check)) {
      applog::warn("master_degraded", "host_id=" + id + " kept the control socket: a master still answers there");
    } else if (std::filesystem::remove(conn.control_path, ec)) {
      applog::info("master_degraded", "host_id=" + id + " removed orphaned control socket");
    } else if (ec) {
      // Reached only when remove() set `ec`. A socket that vanished after the check makes remove()
      // return false with `ec` clear, and nothing is logged.
      applog::warn("master_degraded",
                   "host_id=" + id + " could not remove orphaned control socket: " + enginelog::escaped(ec.message()));
    }
  }
  if (agents.empty()) return;

  transport::ensure_host_master(state.masters, conn);
  std::size_t count = 0;
  for (const std::string& agent : agents) {
    std::optional<std::uint32_t> slot;
    {
      // The workspace is locked anew for each agent and released before the forward is opened, so
      // it is not held across ssh. An agent deleted since the list was taken leaves `slot` empty
      // and is skipped.
      auto ws = state.store().workspace.lock();
      for (const auto& p : ws->projects) {
        for (const auto& a : p.agents) {
          if (a.id == agent) slot = a.port_slot;
        }
      }
    }
    if (!slot) continue;
    ensure_agent_port_forward(state.masters, agent, conn, launch_prep::port_base(*slot));
    // Counts agents handed to ensure_agent_port_forward, which logs its own failures, so this is
    // not a count of open forwards. With three agents listed and one deleted, the line below reads
    // agents=2/3.
    ++count;
  }
  applog::info("master_degraded",
               fmt::format("host_id={} re-established port forwards agents={}/{}", id, count, agents.size()));
}

void reap_all_host_masters(agents_plugin::AppState& state) {
  // Masters left up go with ControlPersist once no instance uses them.
  if (const std::optional<MastersShared> shared = masters_shared(state)) {
    hl_log_kept("host.masters_kept", *shared);
    return;
  }
  // Copying the list lets the temporary workspace lock end with this statement, before any ssh
  // run.
  const std::vector<workspace::Host> known = state.store().workspace.lock()->hosts;
  std::vector<transport::HostConn> hosts;
  for (const workspace::Host& host : known) {
    // A host that yields no connection is left out, and the others are still reaped.
    if (auto conn = transport::host_conn(host)) hosts.push_back(std::move(*conn));
  }
  transport::reap_all_masters(state.masters, hosts);
}

}  // namespace host_links
