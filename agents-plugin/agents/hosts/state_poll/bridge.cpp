/*
 * Loops between sleeping and polling, choosing the next sleep from what each round finds. A round
 * passes a stop-aware wait, a check for agents and a check for recent page polls before
 * poll_states gathers sessions and tarnhook_tick consumes them. The workspace lock is released
 * before the poll, which takes it again itself.
 */
#include "agents-plugin/agents/hosts/state_poll/bridge.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace state_poll {

bool has_terminal_session(const workspace::Workspace& workspace) {
  // every agent's terminal session is named after it, here or on its host
  return std::ranges::any_of(workspace.projects, [](const workspace::Project& p) { return !p.agents.empty(); });
}

namespace {

bool page_polling(agents_plugin::AppState& state, const BridgeRhythm& rhythm) {
  const auto now = rhythm.poll.now();
  std::lock_guard lock(state.poll.ui_poll_mutex);
  return state.poll.last_ui_poll && now - *state.poll.last_ui_poll < rhythm.ui_window;
}

}  // namespace

void run_tarnhook_bridge(agents_plugin::AppState& state, std::stop_token stop, const BridgeRhythm& rhythm) {
  std::mutex mutex;
  std::condition_variable_any wake;
  auto wait = rhythm.quiet;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // The predicate is constantly false and nothing notifies `wake`, so this ends by timeout or
      // by a stop request, which cuts even a 30 s sleep short.
      if (wake.wait_for(lock, stop, wait, [] { return false; }) || stop.stop_requested()) return;
    }
    bool sessions_to_poll = false;
    {
      auto ws = state.store().workspace.lock();
      sessions_to_poll = has_terminal_session(*ws);
    }
    if (!sessions_to_poll) {
      wait = rhythm.quiet;
      continue;
    }
    if (page_polling(state, rhythm)) {
      wait = rhythm.busy;
      continue;
    }
    // Taken before the poll, so the tick gets a time no later than the answers it handles.
    const auto instant = rhythm.poll.now();
    auto sessions = poll_states(state, rhythm.poll);
    if (!sessions) {
      applog::warn("tarnhook.bridge", "poll failed err=" + sessions.error());
      wait = rhythm.quiet;
      continue;
    }
    wait = tarnhook::tarnhook_tick(state, *sessions, instant, rhythm.tick) ? rhythm.busy : rhythm.quiet;
  }
}

}  // namespace state_poll
