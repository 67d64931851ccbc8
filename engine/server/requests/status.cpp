/*
 * Builds the JSON text of two status answers from the engine's shared state. status_body writes
 * build, uptime and identity figures only, while ready_report also copies the child lists, turns
 * each child into an entry through child_entry and adds the cached machine facts, limits and
 * clients. Keys are written in a fixed order that readers of the text see, so moving an assignment
 * changes the output. Required figures that are unknown become null, whereas optional keys such as
 * role are left out.
 */
#include "engine/server/requests/status.hpp"

#include <chrono>
#include <system_error>

#include "engine/build/build_info.hpp"
#include "engine/child/ops/replay.hpp"
#include "engine/child/queries.hpp"
#include "engine/fleet/fleet.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/lifecycle/binary_present.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/requests/handlers.hpp"
#include "engine/server/requests/welcome.hpp"
#include "engine/server_text/text.hpp"
#include "engine/startup_env/startup_env.hpp"
#include "json/writer.hpp"

namespace server {

namespace {

// Uses the steady clock, so a change of the wall clock does not disturb the figure. Part seconds
// are dropped: 1.9 s reads as 1.
std::uint64_t uptime_seconds(const Shared& shared) {
  const auto d = std::chrono::steady_clock::now() - shared.started;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Wall-clock time, because the children's output stamps are compared with it. A clock set before
// 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_unix_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Keeps the key in the body with an explicit null when there is no text.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(json::String(*text)) : json::Value(nullptr);
}

json::Value build_id_value() {
  const auto id = protocol::engine_build_id();
  return id ? json::Value(json::String(*id)) : json::Value(nullptr);
}

// Milliseconds since the facts were taken; 0 for an instant in the future.
std::uint64_t probe_age_ms(const fleet::MachineFacts& facts) {
  const auto age = std::chrono::steady_clock::now() - facts.taken;
  if (age.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
}

bool is_directory(const std::string& path) {
  // The error_code overload keeps a failed lookup from throwing; such a path simply reads as no
  // directory.
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// The resident size the machine facts hold for the child's process.
json::Value rss_value(const fleet::MachineFacts* facts, std::uint32_t pid) {
  // Missing facts and a pid the facts do not list both give null, which keeps an unmeasured
  // process apart from one measured as 0.
  if (facts == nullptr) return nullptr;
  const auto it = facts->rss_kb.find(pid);
  return it == facts->rss_kb.end() ? json::Value(nullptr) : json::Value(it->second);
}

// Each field is read by its own load or guarded call, so the entry is no single consistent
// snapshot: a turn may close between turnOpen and busy.
json::Object child_entry(const child::ChildHandle& child, std::uint64_t now_ms, const fleet::MachineFacts* facts) {
  const std::uint64_t stamp = child.last_output_ms->load();
  json::Object o;
  o["agentId"] = child.agent_id;
  o["pid"] = child.pid;
  o["alive"] = child.alive->load();
  o["cwdPresent"] = is_directory(child.cwd);
  o["turnOpen"] = child.turn->with([](const auto& turn) { return turn.has_value(); });
  o["backgroundShells"] =
      std::uint64_t{child.task_sets->with([](const child::TaskSets& sets) { return sets.live.size(); })};
  // The comparison comes first because the unsigned subtraction would wrap for a stamp ahead of
  // now. A stamp 5,500 ms old gives 5; one 60 s ahead gives 0.
  o["idleSeconds"] = stamp > now_ms ? std::uint64_t{0} : (now_ms - stamp) / 1000;
  o["rssKb"] = rss_value(facts, child.pid);
  o["busy"] = child::is_busy(child);
  o["autoContinueArmed"] = child.auto_continue->with([](const auto& state) { return state.is_armed(); });
  o["cliVersion"] = text_or_null(child.cli_version);
  o["workflow"] = child::workflow_running(child);
  o["openTasks"] = std::uint64_t{child::open_task_count(child)};
  o["releasing"] = child.releasing->load();
  o["bypassLaunch"] = child.bypass_launch;
  return o;
}

}  // namespace

void add_identity_fields(const Shared& shared, json::Object& object) {
  // The two keys appear together or not at all.
  if (const auto* identity = shared.identity.get()) {
    object["engineId"] = identity->engine_id;
    object["generation"] = identity->generation;
  }
}

std::string status_body(const Shared& shared) {
  json::Object o;
  o["status"] = "ok";
  o["protocolVersion"] = std::uint64_t{protocol::kProtocolVersion};
  o["daemonVersion"] = protocol::kDaemonVersion;
  o["buildId"] = build_id_value();
  o["buildNumber"] = protocol::daemon_build_number();
  o["uptimeSeconds"] = uptime_seconds(shared);
  o["commit"] = protocol::kCommit;
  if (const auto flavor = engine::flavor_from_env()) o["flavor"] = *flavor;
  if (shared.role) o["role"] = *shared.role;
  if (const auto* transport = shared.transport.get()) o["transport"] = *transport;
  add_identity_fields(shared, o);
  return json::compact(o);
}

json::Array clients_json(const Shared& shared) {
  // The whole array is built inside the guarded call, so the entries describe one state of the
  // client table.
  return shared.clients.with([](const auto& clients) {
    json::Array out;
    out.reserve(clients.size());
    for (const auto& [id, info] : clients) {
      json::Object o;
      o["label"] = text_or_null(info.label);
      json::Array caps;
      for (const std::string& cap : info.capabilities) caps.emplace_back(json::String(cap));
      o["capabilities"] = std::move(caps);
      std::optional<std::string> run_id;
      // Locking the weak reference pins the connection while its run id is read; a connection that
      // is already gone yields null.
      if (const auto connection = info.connection.lock()) run_id = connection->run_id();
      o["runId8"] = run_id ? json::Value(json::String(truncate_chars(*run_id, kRunIdChars))) : json::Value(nullptr);
      o["connectedAt"] = info.connected_at;
      out.emplace_back(std::move(o));
    }
    return out;
  });
}

ReadyReport ready_report(Shared& shared) {
  // The snapshots hold shared pointers, so a child removed from its table meanwhile stays valid
  // until the report is done.
  std::vector<ChildPtr> children = children_snapshot(shared);
  std::vector<ChildPtr> releasing = releasing_snapshot(shared);
  children.insert(children.end(), releasing.begin(), releasing.end());
  // The report never waits for a machine scan: it shows the cached facts and
  // at most starts a refresh. The record is only ever made mutable (shared
  // state is built by make_shared), so starting one from here is sound.
  const std::shared_ptr<const fleet::MachineFacts> facts = fleet_snapshot(shared);
  // One instant serves all entries, which keeps their idle times comparable.
  const std::uint64_t now_ms = now_unix_ms();
  // Read once, so that the status word and the HTTP code below agree even if retiring starts
  // during the report.
  const bool retiring = shared.retiring.load();

  json::Array entries;
  entries.reserve(children.size());
  for (const ChildPtr& child : children) {
    if (child) entries.emplace_back(child_entry(*child, now_ms, facts.get()));
  }

  json::Object o;
  o["status"] = retiring ? "retiring" : "ready";
  o["protocolVersion"] = std::uint64_t{protocol::kProtocolVersion};
  o["daemonVersion"] = protocol::kDaemonVersion;
  o["buildId"] = build_id_value();
  o["buildNumber"] = protocol::daemon_build_number();
  // Counted by a separate call, not from the entries, so it may differ from the length of
  // children, which also holds the releasing ones.
  o["liveAgents"] = std::uint64_t{live_agent_count(shared)};
  o["busyAgents"] = std::uint64_t{busy_agent_count(shared)};
  o["connections"] = shared.connections.load();
  o["uptimeSeconds"] = uptime_seconds(shared);
  o["children"] = std::move(entries);
  // Null in two cases: no facts are cached yet, or the facts carry no process count.
  o["machineClaudeProcs"] =
      facts && facts->claude_procs ? json::Value(std::uint64_t{*facts->claude_procs}) : json::Value(nullptr);
  o["probeAgeMs"] = facts ? json::Value(probe_age_ms(*facts)) : json::Value(nullptr);
  // An unset source and a source that returns nothing both end as null.
  const std::optional<std::uint8_t> mem = shared.mem_source ? shared.mem_source() : std::nullopt;
  o["memFreePct"] = mem ? json::Value(std::uint64_t{*mem}) : json::Value(nullptr);
  const Limits lim = limits(shared);
  json::Object limits_object;
  limits_object["maxMachineProcs"] = std::uint64_t{lim.max_claude_procs};
  limits_object["minMemFreePct"] = std::uint64_t{lim.min_mem_free_pct};
  o["limits"] = std::move(limits_object);
  json::Object launcher;
  launcher["binaryPresent"] = binary_present(shared);
  launcher["flavor"] = text_or_null(engine::flavor_from_env());
  o["launcher"] = std::move(launcher);
  json::Array feature_list;
  for (std::string& f : features(shared)) feature_list.emplace_back(json::String(f));
  o["features"] = std::move(feature_list);
  o["commit"] = protocol::kCommit;
  if (shared.role) o["role"] = *shared.role;
  if (const auto* transport = shared.transport.get()) o["transport"] = *transport;
  add_identity_fields(shared, o);
  o["clients"] = clients_json(shared);

  // A retiring engine still sends the full body; just the code and the status word change.
  return ReadyReport{retiring ? 503u : 200u, json::compact(o)};
}

}  // namespace server
