#include "engine/server/requests/handlers.hpp"

#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/child/commands.hpp"
#include "engine/child/queries.hpp"
#include "engine/fleet/fleet.hpp"
#include "engine/relays/browser_relay.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/lifecycle/machine_facts.hpp"
#include "kit/path_within.hpp"

namespace server {

namespace {

namespace fs = std::filesystem;

// A candidate of children_by_path before its directory is tested.
struct Candidate {
  protocol::PathChild entry;
  std::string cwd;
};

void add_unless_listed(std::vector<Candidate>& out, const ChildPtr& child) {
  if (!child) return;
  for (const Candidate& c : out) {
    if (c.entry.agent_id == child->agent_id && c.entry.pid == child->pid) return;
  }
  out.push_back(Candidate{protocol::PathChild{child->agent_id, child->pid, "retiring"}, child->cwd});
}

}  // namespace

// ---- Spawn options and path children ------------------------------------------------

child::ChildConfig spawn_options(const Shared& shared) {
  const Settings settings = settings_snapshot(shared);
  const Settings::ChildIo io = settings.child_io.value_or(Settings::ChildIo{});
  const Settings::ChildTiming timing = settings.child_timing.value_or(Settings::ChildTiming{});
  child::ChildConfig config;
  config.stdout_record_cap = static_cast<std::size_t>(io.stdout_record_cap);
  config.stderr_cap = static_cast<std::size_t>(io.stderr_line_cap);
  config.stdin_line_budget = io.spawn_size_a;
  config.stdin_byte_budget = io.spawn_size_b;
  config.release = {timing.stdin_grace, timing.interrupt_grace, timing.kill_grace, timing.drain_timeout};
  config.signal_filter = settings.signal_filter;
  return config;
}

std::vector<protocol::PathChild> children_by_path(Shared& shared, const std::string& path) {
  // Collected under the locks, tested afterwards: the test touches the file
  // system and no server lock is held for that.
  std::vector<Candidate> candidates;
  shared.agents.with([&](const auto& agents) {
    shared.pending.with([&](const auto& pending) {
      for (const auto& [agent_id, child] : agents) {
        if (!child) continue;
        const char* state = child->releasing->load() ? "retiring" : child->alive->load() ? "live" : nullptr;
        if (state == nullptr) continue;
        candidates.push_back(Candidate{protocol::PathChild{agent_id, child->pid, state}, child->cwd});
      }
      for (const auto& [agent_id, spawn] : pending) {
        candidates.push_back(Candidate{protocol::PathChild{agent_id, std::nullopt, "pending"}, spawn.cwd});
      }
    });
  });
  std::vector<ChildPtr> leaving = shared.releases_in_flight.with([](const auto& releases) {
    std::vector<ChildPtr> out;
    out.reserve(releases.size());
    for (const ReleaseInFlight& release : releases) out.push_back(release.child);
    return out;
  });
  for (ChildPtr& child : releasing_snapshot(shared)) leaving.push_back(std::move(child));
  for (const ChildPtr& child : leaving) add_unless_listed(candidates, child);

  std::vector<protocol::PathChild> out;
  for (Candidate& c : candidates) {
    if (c.cwd.empty()) continue;
    if (kit::path_within(c.cwd, path)) out.push_back(std::move(c.entry));
  }
  return out;
}

std::optional<std::string> session_id_for(Shared& shared, const std::string& agent_id) {
  if (const ChildPtr child = lookup_agent(shared, agent_id)) {
    if (std::optional<std::string> id = child::session_id(*child)) return id;
  }
  return shared.last_session.with([&](const auto& last) -> std::optional<std::string> {
    const auto it = last.find(agent_id);
    return it == last.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

std::optional<std::string> last_driver_for(Shared& shared, const std::string& agent_id) {
  return shared.last_driver.with([&](const auto& last) -> std::optional<std::string> {
    const auto it = last.find(agent_id);
    return it == last.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

void browser_result(Shared& shared, const Connection& conn, const std::string& call_id, const json::Value& result) {
  browser_relay::deliver_result(shared, conn.id(), call_id, result);
}

// ---- Refusal replies of requests with their own request id ------------------------------

protocol::ServerMsg codex_config_failure(const std::string& request_id, const std::string& error) {
  return protocol::Event{std::make_shared<const json::Value>(child::control_response_failure(request_id, error))};
}

protocol::ServerMsg history_results_refusal(const std::string& request_id, const std::string& code) {
  protocol::HistoryResults msg;
  msg.request_id = request_id;
  msg.error = code;
  return msg;
}

protocol::ServerMsg reopen_refusal(const std::string& request_id, const std::string& session_id,
                                   const std::string& code) {
  protocol::HistoryReopenReady msg;
  msg.request_id = request_id;
  msg.session_id = session_id;
  msg.error = code;
  return msg;
}

// ---- The respawn announcement ------------------------------------------------------------

void announce_respawn(Shared& shared, const std::string& agent_id) { shared.respawns.send(agent_id); }

// ---- Fleet snapshot cache ---------------------------------------------------------------

std::shared_ptr<const fleet::MachineFacts> fleet_snapshot(Shared& shared) {
  return fleet_snapshot(shared, [](std::shared_ptr<Shared> owner) { start_machine_facts_refresh(std::move(owner)); });
}

std::shared_ptr<const fleet::MachineFacts> fleet_snapshot(Shared& shared, const FleetRefreshStarter& start_refresh) {
  const std::chrono::steady_clock::duration ttl =
      settings_snapshot(shared).fleet_snapshot_ttl.value_or(kFleetSnapshotTtl);
  const auto fresh = [&](const std::shared_ptr<const fleet::MachineFacts>& facts) {
    if (!facts) return false;
    const auto age = std::chrono::steady_clock::now() - facts->taken;
    return age < ttl;  // an instant in the future counts as age zero
  };

  std::shared_ptr<const fleet::MachineFacts> cached = shared.fleet_snapshot.copy();
  if (fresh(cached)) return cached;

  bool idle = false;
  if (!shared.fleet_refresh_running.compare_exchange_strong(idle, true)) return cached;
  // A refresh may have finished between the first look and the flag.
  if (std::shared_ptr<const fleet::MachineFacts> now = shared.fleet_snapshot.copy(); fresh(now)) {
    shared.fleet_refresh_running.store(false);
    return now;
  }
  start_refresh(shared.shared_from_this());
  return cached;
}

}  // namespace server
