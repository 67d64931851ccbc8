/*
 * Finds agents idle past the limit and evicts their clone caches, looking at each candidate twice.
 * The first look copies the agents under the workspace lock, then raises each recorded time with
 * tmux and engine activity fetched once for all of them. Entries that still count as idle are
 * taken one by one: their guard is tried, activity is fetched again and compared with the first
 * look, and only then is the cache evicted. The outside calls go through EvictSeams, so a caller
 * can replace the clock, the listings and the deletion. Results collect into one event at the end.
 */
#include "agents-plugin/history_and_disk/clone_eviction/eviction.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/clients.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/history_and_disk/disk/store.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/agent_state.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/escape.hpp"

namespace clone_eviction {

namespace {

namespace cc = corrald_client;

// The latest activity among the sessions named `name` that report one.
std::optional<std::int64_t> ev_session_time(const std::vector<tmux::SessionState>& sessions, std::string_view name) {
  // Several sessions may carry the same name. Those without a time are passed over, and an empty
  // result means that none reported one, which differs from a time of 0.
  std::optional<std::int64_t> latest;
  for (const tmux::SessionState& s : sessions)
    if (s.name == name && s.activity) latest = latest ? std::max(*latest, *s.activity) : *s.activity;
  return latest;
}

// Times only move forward, except that the first one known replaces the placeholder 0 whatever its
// value.
void ev_raise(EvictEntry& entry, std::int64_t at) {
  entry.last_activity = entry.has_activity ? std::max(entry.last_activity, at) : at;
  entry.has_activity = true;
}

// The comparison is strict: with now at 10000000, a last activity of 9740800 is 259200 s ago and
// is kept, while 9740799 is evictable.
bool ev_idle(const EvictEntry& entry, std::int64_t now) {
  const std::int64_t since = entry.has_activity ? entry.last_activity : entry.created_at;
  std::int64_t idle = 0;
  // On overflow the difference saturates: a time far in the past counts as idle, one far in the
  // future does not.
  if (__builtin_sub_overflow(now, since, &idle)) idle = now > since ? INT64_MAX : INT64_MIN;
  return idle > kIdleLimitSecs;
}

std::int64_t ev_wall_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::max<std::int64_t>(secs, 0);
}

// Steps 2 to 5 of one candidate: whether anything happened since the first
// look. `session` is the agent's tmux session name.
bool ev_advanced(agents_plugin::AppState& state, const EvictSeams& seams, const EvictEntry& entry,
                 std::string_view session) {
  const std::optional<std::int64_t> session_time = ev_session_time(seams.list_tmux(), session);
  const auto facts = seams.activity(state, {entry.agent_id});
  const std::int64_t now = seams.now();
  std::optional<std::int64_t> engine;
  // The engine time is derived again from a new clock reading and a new quiet time, so
  // whole-second rounding can shift it. First 1000 - 600 = 400, then 1005 - 604 = 401: within 402,
  // hence no new activity.
  if (const auto it = facts.find(entry.agent_id); it != facts.end()) engine = engine_time(it->second, now);
  // Engine output up to 2 s after the recorded time is the same output.
  if (engine && (!entry.has_activity || *engine > entry.last_activity + 2)) return true;
  // Session times get no tolerance, one second later is enough. If the first look found no
  // activity at all, any time reported now is new.
  return session_time && (!entry.has_activity || *session_time > entry.last_activity);
}

}  // namespace

std::optional<std::int64_t> engine_time(const cc::ActivityFacts& facts, std::int64_t now) {
  if (facts.busy || facts.attention || facts.shell) return now;
  if (facts.since_output) {
    const std::uint64_t since = *facts.since_output;
    // Past this check the quiet time is below now, so the cast to signed cannot overflow and the
    // result stays above 0.
    if (since >= static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0))) return 0;
    return now - static_cast<std::int64_t>(since);
  }
  if (facts.live) return now;
  return std::nullopt;
}

EvictSeams app_evict_seams() {
  EvictSeams seams;
  seams.list_tmux = [] {
    auto listed = tmux::list_sessions_with_state(transport::Transport::local());
    return listed ? std::move(*listed) : std::vector<tmux::SessionState>{};
  };
  seams.activity = [](agents_plugin::AppState& state, const std::vector<std::string>& ids) {
    return host_links::agent_activity_map(state, ids);
  };
  seams.now = ev_wall_now;
  seams.evict = [](const std::string& clone) { return gc::evict_clone_caches(clone); };
  return seams;
}

std::vector<AgentEviction> gc_evict_idle_clones(agents_plugin::AppState& state) {
  return gc_evict_idle_clones(state, app_evict_seams());
}

std::vector<AgentEviction> gc_evict_idle_clones(agents_plugin::AppState& state, const EvictSeams& seams) {
  // An entry and its session name are matched by index, so entries must not be reordered or
  // dropped before the last loop.
  std::vector<EvictEntry> entries;
  std::vector<std::string> sessions;
  std::vector<std::string> ids;
  {
    auto ws = state.store().workspace.lock();
    for (const workspace::Project& project : ws->projects)
      for (const workspace::Agent& agent : project.agents) {
        EvictEntry entry;
        entry.has_activity = agent.last_active_at.has_value();
        entry.last_activity = agent.last_active_at.value_or(0);
        entry.agent_id = agent.id;
        entry.clone_path = agent.clone_path;
        entry.in_place = agent.in_place;
        entry.remote = agent.host_id.has_value();
        entry.created_at = agent.created_at;
        entries.push_back(std::move(entry));
        sessions.push_back(workspace::session_name(project.id, agent.id));
        ids.push_back(agent.id);
      }
  }

  const std::vector<tmux::SessionState> listed = seams.list_tmux();
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (const auto at = ev_session_time(listed, sessions[i])) ev_raise(entries[i], *at);

  // One clock reading serves the whole first look, so all agents are measured against the same
  // moment; the re-check reads the clock anew.
  const std::int64_t now = seams.now();
  const auto facts = seams.activity(state, ids);
  for (EvictEntry& entry : entries) {
    const auto it = facts.find(entry.agent_id);
    // An agent without facts keeps the time it has so far.
    if (it == facts.end()) continue;
    if (const auto at = engine_time(it->second, now)) ev_raise(entry, *at);
  }

  std::vector<AgentEviction> evicted;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EvictEntry& entry = entries[i];
    if (!entry.clone_path || entry.in_place || entry.remote || !ev_idle(entry, now)) continue;
    const std::string id = enginelog::value(entry.agent_id);
    const std::shared_ptr<thread_gate::Guard> guard = thread_gate::clone_guard_for(state.gates, entry.agent_id);
    // The guard pointer is declared before the lock, so the mutex outlives it on every way out of
    // the iteration.
    std::unique_lock held(*guard, std::try_to_lock);
    if (!held.owns_lock()) {
      applog::info("gc_evict", fmt::format("skipped agent={} reason=guard-contended", id));
      continue;
    }
    // This has to come after the guard is held; checked earlier, work begun under the guard in
    // between would go unnoticed.
    if (ev_advanced(state, seams, entry, sessions[i])) {
      applog::info("gc_evict", fmt::format("skipped agent={} reason=activity-advanced-mid-sweep", id));
      continue;
    }
    gc::Eviction eviction = seams.evict(*entry.clone_path);
    held.unlock();
    // Nothing was removed, so the usage row still holds and the agent is not reported.
    if (eviction.dirs.empty()) continue;
    if (const auto store = state.app_state<disk::DiskSnapshotStore>()) store->remove(entry.agent_id);
    evicted.push_back(AgentEviction{entry.agent_id, std::move(eviction.dirs), eviction.est_bytes});
  }

  if (!evicted.empty()) {
    boost::json::array rows;
    for (const AgentEviction& e : evicted) {
      boost::json::array dirs;
      for (const std::string& d : e.dirs) dirs.emplace_back(d);
      rows.push_back(boost::json::object{{"agentId", e.agent_id}, {"dirs", std::move(dirs)}, {"estBytes", e.est_bytes}});
    }
    const boost::json::object payload{{"evicted", std::move(rows)}};
    // A failed send is only logged: the caches are already gone, and the caller still gets the
    // list.
    if (auto sent = state.emit("gc:evict-complete", boost::json::serialize(payload)); !sent)
      applog::warn("gc_evict", "failed to emit summary event: " + enginelog::value(sent.error()));
  }
  return evicted;
}

}  // namespace clone_eviction
