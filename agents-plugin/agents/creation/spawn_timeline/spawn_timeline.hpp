// The small pieces the attach road and the state polling share: the spawn
// timeline of an agent (begun at its creation or reopen, taken by the attach),
// the text a failed session spawn shows the user, a flag's value in a launch
// line, one agent's state row, and the last-active stamp of an attach.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/app_state/spawn_timelines.hpp"
#include "kit/io_error.hpp"

namespace agents_plugin {
class AppState;
}

namespace store {
class AppHandle;
struct AppState;
}  // namespace store

namespace spawn_timeline {

// Makes (or replaces) the agent's timeline: started now, `remote` as given,
// every phase empty.
void begin_spawn_timeline(agents_plugin::AppState& state, std::string_view agent_id, bool remote);

// Removes and returns the agent's timeline; none when it has none.
std::optional<Timeline> take_spawn_timeline(agents_plugin::AppState& state, std::string_view agent_id);

// Removes the session of that name from a sessions map (name -> optional
// shared pointer to a session whose `live` member is a
// std::shared_ptr<std::atomic<bool>>, the flag its reader and writer threads
// watch). When the entry held a session, its live flag is cleared and the
// session given; otherwise null. The caller holds the map's lock and decides
// whether to stop or reuse what it gets.
template <class Map>
auto take_session(Map& sessions, std::string_view name) -> typename Map::mapped_type::value_type {
  using Session = typename Map::mapped_type::value_type;  // std::shared_ptr<S>
  auto it = sessions.find(typename Map::key_type(name));
  if (it == sessions.end()) return Session{};
  Session session = it->second ? std::move(*it->second) : Session{};
  sessions.erase(it);
  if (session && session->live) session->live->store(false);
  return session;
}

// A failed session spawn as the attach reports it: the error's chain of causes
// and, when starting the tmux program itself failed, the system's error number.
struct SpawnError {
  std::string chain;                     // outermost first, each cause after ": "
  std::optional<int> tmux_start_errno;   // set only by a failed start of tmux
};

// The error of a failed start of the tmux program, as spawn_gate::start gives
// it: "start tmux: <description> (os error <n>)", with its error number.
SpawnError tmux_start_failed(const kit::IoError& error);

// The text the user sees for a failed session spawn; logs
// "[vantory] ERROR spawn_session: <chain>". Only a tmux program that is not
// there (its start failed with ENOENT) reads "tmux is not installed (install
// it via your package manager)"; every other error is its chain unchanged, so
// a "session not found" from tmux or the engine is not taken for a missing tmux.
std::string map_spawn_err(const SpawnError& error);

// The element after the first one equal to `flag`; "-" when none equals it
// or it is the last.
std::string argv_flag_value(const std::vector<std::string>& argv, std::string_view flag);

// One session as the state poll lists it.
struct SessionRecord {
  std::string name;
  std::optional<std::int64_t> last_activity;  // seconds since the epoch, when recorded
  std::int64_t created = 0;                   // seconds since the epoch; carried over unchanged
  bool attached = false;                      // a client is attached
};

// What the pane of a session showed at the last look.
struct PaneReport {
  bool busy = false;
  bool attention = false;
  std::optional<std::uint64_t> idle_secs;  // seconds without output, when known
  bool background_running = false;         // a background task of the agent runs
  bool awaiting_input = false;             // the agent waits at a prompt
};

// One agent's row of the state poll and the reaper.
struct StateRow {
  bool present = true;
  std::int64_t last_activity = 0;  // seconds since the epoch
  std::string session;             // the session's name
  std::string state;               // "busy", "attention" or empty
  std::int64_t created = 0;        // the session record's, unchanged
  bool running = true;             // the session exists
  bool attached = false;           // the session record's
  bool background_running = false; // the pane report's; false without one
  bool awaiting_input = false;     // the pane report's; false without one
  bool on_screen = false;          // the on-screen session is this one

  bool operator==(const StateRow&) const = default;
};

// The row of `session` at `now` (seconds since the epoch). Without a pane
// report the last activity is now; with one that carries an idle time it is
// the recorded last activity when that is not earlier than now less the idle
// time, else now less the idle time (not below 0).
StateRow build_state_row(const SessionRecord& session, const std::optional<PaneReport>& pane,
                         const std::optional<std::string>& on_screen, std::int64_t now);

// Sets the agent's `lastActiveAt` to the wall clock's whole seconds (0 before
// the epoch) and saves, under the store's write lock. A lock failure or an
// agent in no project does nothing; a failed save is logged
// ("agent_attach failed to persist last_active_at ..."). Blocks on the store.
void stamp_agent_active_now(const store::AppHandle& app, store::AppState& state, std::string_view agent_id);

}  // namespace spawn_timeline
