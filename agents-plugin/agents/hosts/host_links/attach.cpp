/*
 * Gathers what attaching to an agent needs and picks the transport for its terminal.
 * resolve_attach_meta reads the workspace and has port_slot_for settle the slot;
 * resolve_mosh_attach then decides from the host's record and the last round-trip sample. When a
 * fact is missing it usually answers SSH at once and starts a detached job, whose result lands in
 * the host record or the sample table for a later attach to use. Those jobs hold the state weakly,
 * and the claim sets in the host link tables keep detection, re-probe and spare refresh from being
 * started twice for a host.
 */
#include "agents-plugin/agents/hosts/host_links/attach.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/agent_creation/life_cycle.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/app_state/host_link_tables.hpp"
#include "agents-plugin/agents/hosts/host_links/registries.hpp"
#include "agents-plugin/agents/creation/launch_prep/attach_fields.hpp"
#include "agents-plugin/clones/sides/clone_sides/sides.hpp"
#include "agents-plugin/clones/seeding/spare_refresh/spare_refresh.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/host/probe.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/login_path.hpp"
#include "names/names.hpp"

namespace host_links {

namespace {

using transport::HostConn;
using transport::Transport;

// Only presence counts: a variable set to "0" or to nothing is still set. The lock is held because
// getenv may not run while another thread changes the environment.
bool hl_env_set(const char* name) {
  std::lock_guard lock(vantory_names::env::environment_lock());
  return std::getenv(name) != nullptr;
}

// The answer can be outdated once the lock is released; a caller that must be the only one to act
// uses hl_claim, which tests and inserts under one lock.
bool hl_in(HostSet& set, std::string_view id) {
  std::lock_guard lock(set.mutex);
  return set.ids.contains(id);
}

// True when the id was added now.
bool hl_claim(HostSet& set, std::string_view id) {
  std::lock_guard lock(set.mutex);
  return set.ids.emplace(id).second;
}

// Keeps "never probed" (None) apart from "probed and not reached" (Some(false)) in the log.
std::string hl_reach(std::optional<bool> reach) {
  if (!reach) return "None";
  return *reach ? "Some(true)" : "Some(false)";
}

void hl_transport_line(bool warn, std::string_view agent_id, std::string_view rest) {
  const std::string fields = "agent_id=" + enginelog::value(agent_id) + " " + std::string(rest);
  if (warn) {
    applog::warn("agent_attach.transport", fields);
  } else {
    applog::info("agent_attach.transport", fields);
  }
}

// Changes the host's record under the store's write lock and saves; the
// events are the caller's log texts.
template <class Change>
void hl_change_host(agents_plugin::AppState& state, std::string_view host_id, Change change,
                    std::string_view lock_event, std::string_view lock_text, std::string_view save_event,
                    std::string_view save_text) {
  // The guard lives until the function returns, so the change and its save happen under one write
  // lock.
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) {
    applog::warn(lock_event, lock_text);
    return;
  }
  bool found = false;
  for (workspace::Host& h : (*guard)->hosts) {
    if (h.id == host_id) {
      change(h);
      found = true;
    }
  }
  // An unknown host, for instance one removed while a job was running, causes no save and no log
  // line.
  if (!found) return;
  if (auto saved = store::save(*guard); !saved) {
    applog::warn(save_event, std::string(save_text) + enginelog::escaped(saved.error().text()));
  }
}

}  // namespace

transport::HostConn host_conn_of(const launch_prep::HostConnection& host) {
  return HostConn{.id = host.host_id,
                  .alias = host.ssh_target,
                  .control_path = host.control_path,
                  .remote_base_root = host.remote_base_root,
                  .remote_mosh_server_path = host.remote_mosh_server_path,
                  .mosh_reachable = host.mosh_reachable};
}

transport::Transport transport_for_host(const std::optional<transport::HostConn>& conn) {
  if (!conn) return Transport::local();
  return Transport::ssh(conn->alias, conn->control_path);
}

// Works in three steps: drop stale reservations, reuse the agent's own one, else reserve the
// smallest free slot. If agents of the project record 0 and 1 and another agent has 2 reserved, a
// new agent gets 3 and keeps getting 3 on later calls until its record carries a slot.
std::uint32_t port_slot_for(Tables& tables, const workspace::Project& project, const workspace::Agent& agent) {
  if (agent.port_slot) return *agent.port_slot;
  std::lock_guard lock(tables.reservations_mutex);
  std::set<std::uint32_t> used;
  for (const workspace::Agent& a : project.agents) {
    if (a.port_slot) used.insert(*a.port_slot);
  }
  // Only this project's entries are judged, since `project` says nothing about the agents of
  // others. The iterator moves on through erase's return value, because erasing invalidates the
  // current one.
  for (auto it = tables.reservations.begin(); it != tables.reservations.end();) {
    const auto& [agent_id, held] = *it;
    bool stale = false;
    if (held.first == project.id) {
      const workspace::Agent* member = nullptr;
      for (const workspace::Agent& a : project.agents) {
        if (a.id == agent_id) member = &a;
      }
      // A recorded slot is already in `used`, so the reservation behind it has done its work.
      stale = member == nullptr || member->port_slot.has_value();
    }
    it = stale ? tables.reservations.erase(it) : std::next(it);
  }
  // The reservation holds only while no agent of the project has recorded the same slot; otherwise
  // the code goes on and overwrites it with a new one.
  if (auto mine = tables.reservations.find(agent.id); mine != tables.reservations.end() &&
                                                      mine->second.first == project.id &&
                                                      !used.contains(mine->second.second)) {
    return mine->second.second;
  }
  // Other agents' reservations join `used` only after the agent's own has been checked, so that
  // check is against recorded slots alone.
  for (const auto& [agent_id, held] : tables.reservations) {
    if (held.first == project.id && agent_id != agent.id) used.insert(held.second);
  }
  const std::uint32_t slot = agents::clone::first_free_index(std::vector<std::uint32_t>(used.begin(), used.end()));
  tables.reservations[agent.id] = {project.id, slot};
  return slot;
}

std::expected<launch_prep::AttachMeta, std::string> resolve_attach_meta(agents_plugin::AppState& state,
                                                                        std::string_view agent_id) {
  // Held to the end of the function: port_slot_for requires it, and takes the reservations mutex
  // inside it. Code that needs both must lock in the same order or risk a deadlock.
  auto ws = state.store().workspace.lock();
  for (const workspace::Project& p : ws->projects) {
    for (const workspace::Agent& a : p.agents) {
      if (a.id != agent_id) continue;
      launch_prep::AttachMeta m = launch_prep::attach_fields(p, a);
      // A slot that is merely reserved is not durable. A recorded one counts once preparation is
      // no longer pending, or earlier if a settle latch holds the agent or its target is locked.
      m.has_durable_slot = a.port_slot && (a.preparation != "pending" || state.settle_latches.holds(a.id) ||
                                           a.target_locked);
      m.slot = port_slot_for(state.host_links, p, a);
      // A local agent skips this block and leaves `m.host` unset.
      if (a.host_id) {
        const workspace::Host* host = nullptr;
        for (const workspace::Host& h : ws->hosts) {
          if (h.id == *a.host_id) host = &h;
        }
        if (host == nullptr) return std::unexpected(std::string("host not found for remote agent"));
        auto conn = transport::host_conn(*host);
        if (!conn) return std::unexpected(std::move(conn.error()));
        m.host = launch_prep::HostConnection{.host_id = conn->id,
                                             .ssh_target = conn->alias,
                                             .control_path = conn->control_path.string(),
                                             .remote_base_root = conn->remote_base_root,
                                             .remote_mosh_server_path = conn->remote_mosh_server_path,
                                             .mosh_reachable = conn->mosh_reachable};
      }
      return m;
    }
  }
  return std::unexpected(std::string("agent not found"));
}

void record_rtt_sample(agents_plugin::AppState& state, std::string_view host_id, std::uint64_t rtt_ms) {
  record_rtt_sample(state, host_id, std::chrono::milliseconds(rtt_ms));
}

void record_rtt_sample(agents_plugin::AppState& state, std::string_view host_id,
                       std::chrono::steady_clock::duration rtt) {
  const auto rtt_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count());
  // Compares the full duration, not the truncated `rtt_ms`: 1500.4 ms truncates to 1500 and would
  // pass as within the limit.
  if (rtt > std::chrono::milliseconds(kMaxRttSampleMs)) {
    applog::info("mosh.rtt", fmt::format("host sample=implausible rtt_ms={}", rtt_ms));
    return;
  }
  std::lock_guard lock(state.rtt_samples_mutex);
  state.rtt_samples[std::string(host_id)] = rtt_ms;
}

void persist_mosh_reachable(agents_plugin::AppState& state, std::string_view host_id, bool reachable) {
  hl_change_host(
      state, host_id, [reachable](workspace::Host& h) { h.mosh_reachable = reachable; }, "mosh.preflight",
      "could not lock workspace to persist cache", "mosh.preflight", "failed to persist mosh_reachable: ");
}

void spawn_mosh_reprobe(agents_plugin::AppState& state, const HostConn& conn, const Transport& box,
                        const MoshBudgets& budgets) {
  // The claim is taken on the calling thread, so two attaches at the same moment start one probe
  // between them.
  if (!hl_claim(state.host_links.mosh_reprobed, conn.id)) return;
  if (!conn.remote_mosh_server_path) return;
  // The thread outlives this call, so it captures copies of the id, transport and budget and only
  // a weak reference to the state. weak_from_this works only if a shared_ptr owns the state.
  std::thread([weak = state.weak_from_this(), id = conn.id, box,
               server = transport::MoshServer{*conn.remote_mosh_server_path, std::string(kMoshLocale)},
               budget = budgets.preflight] {
    const bool reachable = host::probe_mosh_reachable(box, server, budget);
    // The state is locked only after the probe, so a slow probe does not keep it alive; if it is
    // gone, the answer is just logged.
    if (auto held = weak.lock()) persist_mosh_reachable(*held, id, reachable);
    applog::info("mosh.reprobe", fmt::format("host reachable={}", reachable));
  }).detach();
}

void spawn_ssh_rtt_measure(agents_plugin::AppState& state, std::string_view host_id, const Transport& box,
                           const MoshBudgets& budgets) {
  // No claim guards this job: each call starts a measurement, and the one that finishes last
  // supplies the stored sample.
  std::thread([weak = state.weak_from_this(), id = std::string(host_id), box, budget = budgets.rtt] {
    auto command = box.command({"true"});
    if (!command) {
      applog::info("mosh.rtt", "host sample=unmeasurable");
      return;
    }
    // Started after the command is built, so the sample covers the whole SSH run, including
    // process start and any connection setup, not the bare network delay.
    const auto start = std::chrono::steady_clock::now();
    subprocess::CaptureBudget options;
    options.timeout = budget;
    options.grace = std::chrono::seconds(2);
    options.stdout_cap = 67108864;
    options.stderr_cap = 65536;
    auto ran = transport::run_with_budget(*command, std::nullopt, options, "ssh rtt probe");
    // A run that timed out or failed says nothing about the round trip, so it must not become a
    // sample.
    if (!ran || !ran->status.success()) {
      applog::info("mosh.rtt", "host sample=unmeasurable");
      return;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    // A longer sample is not logged here, because record_rtt_sample logs it as implausible; each
    // stored sample thus gets one line.
    if (took <= std::chrono::milliseconds(kMaxRttSampleMs)) applog::info("mosh.rtt", fmt::format("host rtt_ms={}", ms));
    if (auto held = weak.lock()) record_rtt_sample(*held, id, took);
  }).detach();
}

void spawn_mosh_server_detect(agents_plugin::AppState& state, const HostConn& conn, const Transport& box,
                              const MoshBudgets& budgets) {
  if (!hl_claim(state.host_links.mosh_detected, conn.id)) return;
  std::thread([weak = state.weak_from_this(), id = conn.id, box, budget = budgets.detect] {
    auto out = host::run_remote_shell_within(
        box, host::login_lookup_line("VANTORY_PROBE_MOSH", "command -v mosh-server"), budget);
    // A failed run and a host without mosh-server end the same way: no path, nothing stored.
    const std::optional<std::string> path = out ? host::parse_probe_output(*out).mosh_path : std::nullopt;
    if (!path) {
      applog::info("mosh.detect", "host mosh_server=absent");
      return;
    }
    auto held = weak.lock();
    if (!held) return;
    // Capturing `path` by reference is fine here because the change runs before hl_change_host
    // returns.
    hl_change_host(
        *held, id, [&path](workspace::Host& h) { h.remote_mosh_server_path = *path; }, "mosh.detect",
        "could not lock workspace to persist path", "mosh.detect", "failed to persist mosh path: ");
    applog::info("mosh.detect", "host mosh_server=present");
  }).detach();
}

// The rules run in order and the first match decides: no host, forced SSH, tripped watchdog,
// forced mosh, missing client or server, known unreachable, no sample, low round trip, and last
// the preflight. Moving a rule changes which one wins; forced SSH, for example, beats forced mosh
// only because it is tested first.
std::optional<transport::MoshServer> resolve_mosh_attach(agents_plugin::AppState& state, std::string_view agent_id,
                                                         const std::optional<HostConn>& host, const Transport& box,
                                                         const MoshBudgets& budgets) {
  // A local agent has no remote transport to choose, so nothing is logged.
  if (!host) return std::nullopt;
  if (hl_env_set("VANTORY_FORCE_SSH")) {
    hl_transport_line(false, agent_id, "transport=ssh reason=force-ssh-env");
    return std::nullopt;
  }
  if (hl_in(state.host_links.watchdog_tripped, host->id)) {
    hl_transport_line(false, agent_id, "transport=ssh reason=watchdog-tripped");
    return std::nullopt;
  }
  const bool local_mosh = path_env::resolves_on_path("mosh");
  const auto& server_path = host->remote_mosh_server_path;
  // Forcing mosh skips the reachability and round-trip rules, but it still needs a local client
  // and a known server path, and it does not override a tripped watchdog.
  if (hl_env_set("VANTORY_FORCE_MOSH")) {
    if (!local_mosh) {
      hl_transport_line(true, agent_id, "transport=ssh reason=force-mosh-no-local-client");
      return std::nullopt;
    }
    if (!server_path) {
      // The lookup runs in the background, so this attach still uses SSH; a later one can find the
      // stored path.
      spawn_mosh_server_detect(state, *host, box, budgets);
      hl_transport_line(true, agent_id, "transport=ssh reason=force-mosh-no-server-path");
      return std::nullopt;
    }
    hl_transport_line(false, agent_id, "transport=mosh reason=force-mosh-env");
    return transport::MoshServer{*server_path, std::string(kMoshLocale)};
  }
  if (!local_mosh || !server_path) {
    // Detection is pointless without a local client, so it starts only when the server path is the
    // one thing lacking.
    if (!server_path && local_mosh) spawn_mosh_server_detect(state, *host, box, budgets);
    hl_transport_line(false, agent_id,
                      "transport=ssh mosh_reachable=" + hl_reach(host->mosh_reachable) +
                          (server_path && !local_mosh ? " reason=no-local-client" : ""));
    return std::nullopt;
  }
  // True only for a stored false. An unset optional does not equal false, so an unprobed host goes
  // on to the preflight below.
  if (host->mosh_reachable == false) {
    spawn_mosh_reprobe(state, *host, box, budgets);
    hl_transport_line(false, agent_id, "transport=ssh mosh_reachable=Some(false)");
    return std::nullopt;
  }
  std::optional<std::uint64_t> sample;
  {
    // The sample is copied out so that the lock is free again before a thread is started or the
    // preflight blocks.
    std::lock_guard lock(state.rtt_samples_mutex);
    if (auto it = state.rtt_samples.find(host->id); it != state.rtt_samples.end()) sample = it->second;
  }
  if (!sample) {
    spawn_ssh_rtt_measure(state, host->id, box, budgets);
    hl_transport_line(false, agent_id, "transport=ssh reason=no-rtt-sample rtt_ms=-1");
    return std::nullopt;
  }
  // The limit itself qualifies: 199 ms stays on SSH, 200 ms goes on.
  if (*sample < kMoshMinRttMs) {
    hl_transport_line(false, agent_id, fmt::format("transport=ssh reason=low-rtt rtt_ms={}", *sample));
    return std::nullopt;
  }
  const transport::MoshServer server{*server_path, std::string(kMoshLocale)};
  bool reachable = true;
  // Only an unprobed host makes the caller wait, for the preflight. The answer is stored, so later
  // attaches take the known-reachable or the re-probe path instead.
  if (!host->mosh_reachable) {
    reachable = host::probe_mosh_reachable(box, server, budgets.preflight);
    persist_mosh_reachable(state, host->id, reachable);
  }
  hl_transport_line(false, agent_id,
                    fmt::format("transport={} mosh_reachable={}", reachable ? "mosh" : "ssh",
                                hl_reach(std::optional<bool>(reachable))));
  if (!reachable) return std::nullopt;
  return server;
}

void spawn_host_spare_refresh(agents_plugin::AppState& state, std::string_view host_id) {
  {
    // An early exit that spares repeated calls the workspace lock. It claims nothing; the claim
    // further down decides.
    std::lock_guard lock(state.host_links.spare_refreshes.mutex);
    if (state.host_links.spare_refreshes.ids.contains(host_id)) return;
  }
  std::vector<std::string> projects;
  {
    auto ws = state.store().workspace.lock();
    const workspace::Host* host = workspace::find_host(std::as_const(ws->hosts), host_id);
    if (host == nullptr) return;
    if (!host->remote_base_root) {
      applog::info("remote_spare.refresh", fmt::format("host_id={} project=- outcome=skipped reason=unprovisioned "
                                                       "dur_ms=0",
                                                       enginelog::value(host_id)));
      return;
    }
    // Copied so that the workspace lock is released before the claim and the start of the job.
    projects = host->seeded_projects;
  }
  if (projects.empty()) return;
  // Claimed only once there is work, so a host that is unprovisioned or seeds no project yet can
  // still be refreshed later in this run. If two callers both got past the early check, one of
  // them stops here.
  if (!host_spare_refresh_claim(state.host_links.spare_refreshes, host_id)) return;
  (void)agents::clone::spawn_host_spare_refresh(
      std::make_shared<agent_creation::AppLifeCycle>(state.shared_from_this(), std::string()), std::string(host_id),
      std::move(projects));
}

}  // namespace host_links
