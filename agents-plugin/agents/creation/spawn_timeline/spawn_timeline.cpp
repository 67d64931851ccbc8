/*
 * Holds helpers for starting a session and for reporting its state. Timelines live in the
 * plug-in's state under their own mutex, keyed by agent id, and taking one removes it, so a
 * timeline is handed out at most once. For spawn errors the system's error number travels beside
 * the text, and the user's message is chosen by that number. Building a state row uses only its
 * arguments, whereas the last-active stamp goes through the store.
 */
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"

namespace spawn_timeline {

void begin_spawn_timeline(agents_plugin::AppState& state, std::string_view agent_id, bool remote) {
  Timeline fresh;
  fresh.start = Clock::now();
  fresh.agent_id = std::string(agent_id);
  fresh.remote = remote;
  Timelines& timelines = state.spawn_timelines;
  std::lock_guard lock(timelines.mutex);
  // Replacing matters: a plain insert would keep the start time of an earlier timeline that was
  // never taken.
  timelines.entries.insert_or_assign(std::string(agent_id), std::move(fresh));
}

std::optional<Timeline> take_spawn_timeline(agents_plugin::AppState& state, std::string_view agent_id) {
  Timelines& timelines = state.spawn_timelines;
  std::lock_guard lock(timelines.mutex);
  auto it = timelines.entries.find(agent_id);
  if (it == timelines.entries.end()) return std::nullopt;
  // Moved out before the erase, which invalidates `it`.
  Timeline taken = std::move(it->second);
  timelines.entries.erase(it);
  return taken;
}

SpawnError tmux_start_failed(const kit::IoError& error) {
  SpawnError out;
  out.chain = "start tmux: " + kit::describe(error);
  if (error.os_error != 0) out.tmux_start_errno = error.os_error;
  return out;
}

std::string map_spawn_err(const SpawnError& error) {
  applog::error("spawn_session:", error.chain);
  // Only the tmux program itself missing means tmux is not installed; texts
  // like "session not found" come from a tmux or an engine that runs.
  if (error.tmux_start_errno == ENOENT) return "tmux is not installed (install it via your package manager)";
  return error.chain;
}

std::string argv_flag_value(const std::vector<std::string>& argv, std::string_view flag) {
  // Whole elements are compared: for {"run", "--model", "big"} the flag "--model" gives "big", but
  // an element "--model=big" would not match.
  const auto it = std::find(argv.begin(), argv.end(), flag);
  if (it == argv.end() || std::next(it) == argv.end()) return "-";
  return *std::next(it);
}

StateRow build_state_row(const SessionRecord& session, const std::optional<PaneReport>& pane,
                         const std::optional<std::string>& on_screen, std::int64_t now) {
  StateRow row;
  row.session = session.name;
  row.created = session.created;
  row.attached = session.attached;
  row.last_activity = now;
  if (pane) {
    // Busy wins when the pane reports both.
    row.state = pane->busy ? "busy" : pane->attention ? "attention" : "";
    row.background_running = pane->background_running;
    row.awaiting_input = pane->awaiting_input;
    if (pane->idle_secs) {
      // now less the idle time, never below 0 (an idle time past the epoch is absurd, not an overflow)
      const std::uint64_t idle = *pane->idle_secs;
      // The comparison comes first so that the cast and subtraction cannot overflow. At now 1000
      // with 30 idle seconds the start is 970: a recorded 980 is kept, a recorded 900 becomes 970.
      // With 5000 idle seconds the start is 0.
      const std::int64_t idle_start =
          now <= 0 || idle >= static_cast<std::uint64_t>(now) ? 0 : now - static_cast<std::int64_t>(idle);
      row.last_activity = session.last_activity && *session.last_activity >= idle_start ? *session.last_activity
                                                                                         : idle_start;
    }
  }
  row.on_screen = on_screen.has_value() && *on_screen == session.name;
  return row;
}

void stamp_agent_active_now(const store::AppHandle& app, store::AppState& state, std::string_view agent_id) {
  // Held through the save, so `agent` stays valid and no other holder of the write lock comes
  // between the look-up and the save.
  auto guard = store::lock_for_write(state, app);
  if (!guard) return;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  workspace::Agent* agent = nullptr;
  for (workspace::Project& project : (*guard)->projects) {
    for (workspace::Agent& a : project.agents) {
      if (a.id == agent_id) {
        agent = &a;
        break;
      }
    }
    if (agent != nullptr) break;
  }
  if (agent == nullptr) return;
  agent->last_active_at = now;
  if (auto saved = store::save(*guard); !saved) {
    applog::warn("agent_attach", "failed to persist last_active_at agent=" + enginelog::value(agent_id) + ": " +
                                     saved.error().text());
  }
}

}  // namespace spawn_timeline
