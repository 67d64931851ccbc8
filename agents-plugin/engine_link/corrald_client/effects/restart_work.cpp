/*
 * Gathers, for each local client, what its agents still have running. local_restart_work tries
 * three sources in order: the engine's own report merged with the client's view, the client's view
 * alone while the link is ready, and the snapshot taken when the link was lost. When none of them
 * serves, the result is the error "unreadable" rather than an empty list, which would read as no
 * work. collect_restart_work runs this per client in parallel, so one slow engine does not hold up
 * the others' reads.
 */
#include "agents-plugin/engine_link/corrald_client/effects/restart_work.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/secondary.hpp"

namespace corrald_client {

namespace {

// Leans towards true: a missing key or a value that is not a boolean counts as true, and only an
// explicit false gives false. An incomplete report therefore shows an agent as alive and busy, not
// as idle.
bool rw_bool_or_true(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return !(v && v->is_bool()) || v->as_bool();
}

// Missing, non-integer, zero and negative values all count as none.
bool rw_positive(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  if (!v) return false;
  if (v->is_uint64()) return v->as_uint64() > 0;
  if (v->is_int64()) return v->as_int64() > 0;
  return false;
}

std::string rw_role(ClientRole role) {
  switch (role) {
    case ClientRole::Primary:
      return "primary";
    case ClientRole::Legacy:
      return "legacy";
    case ClientRole::Peer:
      return "peer";
  }
  // Reached only by a value outside the enumerators; the word is used just for the log lines.
  return "primary";
}

}  // namespace

// An empty "children" array gives an empty map, which is a valid report of no agents and differs
// from none. Children that are not objects or lack a string agentId are skipped without failing
// the rest.
std::optional<IdMap<RestartWork>> ready_restart_work(const json::Value& doc) {
  if (!doc.is_object()) return std::nullopt;
  const json::Value* children = doc.as_object().if_contains("children");
  if (!children || !children->is_array()) return std::nullopt;
  IdMap<RestartWork> out;
  for (const json::Value& child : children->as_array()) {
    if (!child.is_object()) continue;
    const json::Object& o = child.as_object();
    const json::Value* id = o.if_contains("agentId");
    if (!id || !id->is_string()) continue;
    RestartWork w;
    w.alive = rw_bool_or_true(o, "alive");
    w.busy = rw_bool_or_true(o, "busy");
    // An explicit turnOpen overrides busy in both directions: busy true with turnOpen false gives
    // not busy. If it is absent or not a boolean, the value from "busy" stands.
    if (const json::Value* open = o.if_contains("turnOpen"); open && open->is_bool()) w.busy = open->as_bool();
    const json::Value* workflow = o.if_contains("workflow");
    w.work = (workflow && workflow->is_bool() && workflow->as_bool()) || rw_positive(o, "openTasks") ||
             rw_positive(o, "backgroundShells");
    // If an agentId appears twice, the later child replaces the earlier one.
    out[std::string(id->as_string())] = w;
  }
  return out;
}

IdMap<RestartWork> fold_restart_work(const CorraldClient& client) {
  IdMap<RestartWork> out;
  for (const std::string& agent : client.live_child_ids()) {
    RestartWork w;
    // Set outright because the loop covers only the children the client counts as live.
    w.alive = true;
    w.busy = client.turns.with([&](const IdSet& s) { return s.contains(agent); });
    w.attention = client.agent_status_word(agent) == std::optional<std::string_view>("attention");
    w.work = client.task_running(agent) || client.workflow_running(agent) || client.shell_running(agent);
    out.emplace(agent, w);
  }
  return out;
}

// The report decides which agents appear: an agent known only to the client is dropped. For a
// reported {busy: false, work: true} and a seen {busy: true, attention: true}, the entry has busy,
// work and attention all true.
std::vector<RestartWork> fold_ready_flags(const IdMap<RestartWork>& report, const IdMap<RestartWork>& seen) {
  std::vector<RestartWork> out;
  out.reserve(report.size());
  for (const auto& [agent, entry] : report) {
    RestartWork w = entry;
    const auto it = seen.find(agent);
    w.attention = it != seen.end() && it->second.attention;
    if (it != seen.end()) {
      w.busy = w.busy || it->second.busy;
      w.work = w.work || it->second.work;
    }
    out.push_back(w);
  }
  return out;
}

std::expected<std::vector<RestartWork>, std::string> local_restart_work(
    const ClientPtr& client, std::chrono::milliseconds ready_timeout,
    std::optional<std::chrono::milliseconds> max_snapshot_age) {
  // The client's recorded port comes first and the endpoint's is the fallback when that is absent
  // or 0. A 0 from the endpoint is cleared too, so no request is made to port 0.
  std::optional<std::uint16_t> port = client->port.copy();
  if (!port || *port == 0) port = client->endpoint.port();
  if (port && *port == 0) port.reset();

  std::optional<IdMap<RestartWork>> doc;
  if (port) {
    if (auto body = fetch_ready_json(*port, ready_timeout)) doc = ready_restart_work(*body);
  }
  // Taken after the request, which may have waited up to ready_timeout, so the client's view is
  // the newer of the two.
  const IdMap<RestartWork> fold = fold_restart_work(*client);
  const std::string role = rw_role(client->role);
  if (doc) return fold_ready_flags(*doc, fold);
  // The link is up but the report could not be read, so the client's own view stands in, even when
  // it is empty.
  if (client->is_ready()) {
    applog::warn("restart_gate.ready_unreadable", fmt::format("role={} using=fold", role));
    std::vector<RestartWork> out;
    for (const auto& [agent, w] : fold) out.push_back(w);
    return out;
  }

  const std::optional<LinkLossSnapshot> snap = client->link_loss_snapshot.copy();
  if (!snap) return std::unexpected(std::string("unreadable"));
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - snap->at);
  const bool fresh = !max_snapshot_age || age <= *max_snapshot_age;
  std::vector<RestartWork> entries;
  bool active = false;
  for (const auto& [agent, flags] : snap->activity) {
    // Filled by position: live to alive, turn to busy, attention to attention, other to work. A
    // change in the order of RestartWork's fields would silently mix these up.
    RestartWork w{flags.live, flags.turn, flags.attention, flags.other};
    active = active || (w.alive && (w.busy || w.attention || w.work));
    entries.push_back(w);
  }
  // An old snapshot counts only if it is recent enough and shows a live agent with something in
  // flight. A quiet one does not prove the engine is idle now, so it is reported as unreadable.
  // With a limit of 5000 ms, an age of 5000 still passes; without a limit any age does.
  if (!active || !fresh) return std::unexpected(std::string("unreadable"));
  applog::warn("restart_gate.daemon_last_seen",
               fmt::format("role={} age_ms={} children={}", role, age.count(), entries.size()));
  return entries;
}

std::vector<std::expected<std::vector<RestartWork>, std::string>> collect_restart_work(
    const std::vector<ClientPtr>& clients, std::chrono::milliseconds ready_timeout,
    std::optional<std::chrono::milliseconds> max_snapshot_age) {
  using Result = std::expected<std::vector<RestartWork>, std::string>;
  std::vector<ClientPtr> local;
  for (const ClientPtr& c : clients) {
    if (c && c->endpoint.is_local()) local.push_back(c);
  }
  // Sized before any thread starts and never resized, so each worker writes to its own element
  // without a lock.
  std::vector<Result> results(local.size(), Result(std::unexpected(std::string("unreadable"))));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < local.size(); ++i) {
    // The index is captured by value because i moves on while the workers run; everything else is
    // by reference and stays alive until the joins below.
    auto body = [&, i] { results[i] = local_restart_work(local[i], ready_timeout, max_snapshot_age); };
    try {
      // Linux limits thread names to 15 characters plus the terminator and rejects longer ones, so
      // the name is cut to "restart-gate-re".
      threads.emplace_back([body] {
        ::pthread_setname_np(::pthread_self(), std::string("restart-gate-ready").substr(0, 15).c_str());
        body();
      });
    } catch (const std::system_error&) {
      body();
    }
  }
  // Must finish before results is returned, since the workers still refer to this function's
  // locals.
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace corrald_client
