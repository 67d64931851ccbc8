/*
 * Carries what a poll learned into the stored workspace, then releases agent owners that nothing
 * drives. Sessions are reduced to maps keyed by session name, and a first pass under the workspace
 * lock looks for an agent that would change, so an uneventful poll takes no write lock and saves
 * nothing. The release step weighs the same polled names against live children known to the local
 * and host clients.
 */
#include "agents-plugin/agents/hosts/state_poll/stash.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/app_state/lookups.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"

namespace state_poll {

namespace {

using NameMap = std::map<std::string, std::string, std::less<>>;

// Stamps move in steps, to spare a save for each small advance. With a step of 60, a stamp of 1000
// moves at 1060 but not at 1059; an older reading gives a negative difference and, for a positive
// step, leaves the stamp alone.
bool moved_enough(const workspace::Agent& agent, std::int64_t activity, const StashLimits& limits) {
  return !agent.last_active_at || activity - *agent.last_active_at >= limits.activity_step.count();
}

void stash_sessions(agents_plugin::AppState& state, const std::vector<tmux::SessionState>& sessions,
                    const StashLimits& limits) {
  std::map<std::string, std::int64_t, std::less<>> activity;
  NameMap ids;
  for (const auto& s : sessions) {
    if (s.activity) {
      // A name can occur twice, for example here and on a host. The newest activity wins, while
      // for session ids the last one listed wins.
      auto [it, fresh] = activity.try_emplace(s.name, *s.activity);
      if (!fresh) it->second = std::max(it->second, *s.activity);
    }
    if (s.session_id) ids[s.name] = *s.session_id;
  }
  if (activity.empty() && ids.empty()) return;

  const auto wants = [&](const workspace::Project& p, const workspace::Agent& a) {
    const std::string name = workspace::session_name(p.id, a.id);
    if (auto id = ids.find(name); id != ids.end() && a.claude_session_id != id->second) return true;
    auto act = activity.find(name);
    return act != activity.end() && moved_enough(a, act->second, limits);
  };
  bool needed = false;
  {
    auto ws = state.store().workspace.lock();
    for (const auto& p : ws->projects) {
      needed = std::ranges::any_of(p.agents, [&](const workspace::Agent& a) { return wants(p, a); });
      if (needed) break;
    }
  }
  if (!needed) {
    if (std::getenv("VANTORY_LOG_POLL") != nullptr)
      applog::info("state_poll.persist_skipped", fmt::format("reason=no-change sessions={}", sessions.size()));
    return;
  }

  // The workspace may have changed since the first check released its lock, so each agent is
  // compared again below on a copy taken under this guard. Without the guard this poll's changes
  // are dropped.
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return;
  workspace::Workspace copy = guard->workspace();
  std::vector<std::string> stashed;
  bool changed = false;
  for (auto& p : copy.projects) {
    for (auto& a : p.agents) {
      const std::string name = workspace::session_name(p.id, a.id);
      if (auto id = ids.find(name); id != ids.end() && a.claude_session_id != id->second) {
        workspace::replace_session_id(a, id->second);
        stashed.push_back(a.id);
        changed = true;
      }
      if (auto act = activity.find(name); act != activity.end() && moved_enough(a, act->second, limits)) {
        a.last_active_at = act->second;
        changed = true;
      }
    }
  }
  if (!changed) return;
  // Saved before the copy replaces the workspace in memory, so a failed save leaves the old values
  // there and a later poll sees the difference again.
  if (auto saved = store::save_copy(*guard, copy); !saved) {
    applog::warn("state_poll.persist_failed", "reason=save err=" + saved.error().text());
    return;
  }
  guard->workspace() = std::move(copy);
  for (const auto& id : stashed) applog::info("gui.session_stash_polled", "agent=" + id);
}

void release_undriven(agents_plugin::AppState& state, const std::vector<tmux::SessionState>& sessions,
                      const StashLimits& limits) {
  std::set<std::string, std::less<>> polled;
  for (const auto& s : sessions) polled.insert(s.name);
  NameMap names;  // agent id -> its session name
  {
    auto ws = state.store().workspace.lock();
    for (const auto& p : ws->projects)
      for (const auto& a : p.agents) names.emplace(a.id, workspace::session_name(p.id, a.id));
  }
  const auto hosts = agents_plugin::all_corrald_clients(state);
  const auto& local = state.local_client();
  const auto driven = [&](const std::string& agent) {
    if (local && (local->child_live_here(agent) || local->legacy_holding_child(agent))) return true;
    if (std::ranges::any_of(hosts, [&](const auto& c) { return corrald_client::has_live_child(c, agent); }))
      return true;
    auto name = names.find(agent);
    // An owned agent that is no longer in the workspace has no session name to compare, so it
    // counts as driven and is not released here.
    return name == names.end() || polled.contains(name->second);
  };
  for (const auto& agent : state.ownership.owners.release_undriven(driven, limits.undriven_polls))
    applog::info("agent.owner", "released agent=" + agent + " reason=undriven");
}

}  // namespace

void persist_polled_sessions(agents_plugin::AppState& state, const std::vector<tmux::SessionState>& sessions,
                             const StashLimits& limits) {
  // A poll that saw no sessions also skips the release, so an empty list never counts against an
  // owner.
  if (sessions.empty()) return;
  stash_sessions(state, sessions, limits);
  release_undriven(state, sessions, limits);
}

}  // namespace state_poll
