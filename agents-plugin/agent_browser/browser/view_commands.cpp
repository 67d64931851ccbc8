// The commands on the live view (reload, a history step, stop, its load
// state, new bounds) and the one placement of the live view.
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace browser {

namespace {

// Reads the live slot without locking; callers hold live_mutex.
bool live_is(const BrowserState& s, std::string_view agent_id, std::string_view tab_id) {
  return s.live && s.live->agent_id == agent_id && s.live->tab_id == tab_id;
}

}  // namespace

void apply_view_bounds(WebviewHost& host, std::string_view label, Rect bounds) {
  // Negative sizes become 0; the position may stay negative.
  bounds.width = std::max<std::int64_t>(bounds.width, 0);
  bounds.height = std::max<std::int64_t>(bounds.height, 0);
  host.set_bounds(label, bounds);
}

// Stores the new bounds in the record under live_mutex, then lets go of the lock before it turns
// to the shield and the webview. A view that is no longer live is left alone.
void place_live_view(Browser& browser, std::string_view agent_id, std::string_view tab_id, Rect bounds, bool defer) {
  BrowserState& s = browser.state;
  {
    std::unique_lock lock(s.live_mutex);
    if (!live_is(s, agent_id, tab_id)) return;
    ViewRecord& r = *s.live;
    if (r.placed && r.bounds.x == bounds.x && r.bounds.y == bounds.y && r.bounds.width == bounds.width) {
      // Compared before the record takes the new height, or the two would always be equal.
      const bool same_height = r.bounds.height == bounds.height;
      r.bounds.height = bounds.height;
      // The reference r points into the live slot and is valid only under the lock, so nothing
      // uses it after this.
      lock.unlock();
      ensure_shield_from(browser, agent_id, tab_id, defer);
      // The shield is ensured even for unchanged bounds, but the webview isn't moved again. Going
      // from 800x600 to 800x500 carries on to the host.
      if (same_height) return;
    } else {
      r.placed = true;
      r.bounds = bounds;
      lock.unlock();
      ensure_shield_from(browser, agent_id, tab_id, defer);
    }
  }
  WebviewHost& host = *browser.services.host;
  const std::string label = view_label(agent_id, tab_id);
  if (!host.exists(label)) return;
  // An empty area hides the webview and leaves its last bounds in the host; the next real size
  // shows it again.
  if (bounds.width <= 0 || bounds.height <= 0) {
    host.hide(label);
  } else {
    host.show(label);
    apply_view_bounds(host, label, bounds);
  }
  applog::debug("browser.bounds", fmt::format("agent={} width={} height={}", agent_id, bounds.width, bounds.height));
}

// Resets the load flags before the host reloads, so that the reset can't wipe out what the new
// load reports.
void browser_reload(Browser& browser, std::string_view agent_id, std::string_view tab_id) {
  BrowserState& s = browser.state;
  if (!is_live(s, agent_id, tab_id)) return;
  reset_load_flags(s, agent_id, tab_id);
  const std::string label = view_label(agent_id, tab_id);
  if (browser.services.host->exists(label)) (void)browser.services.host->reload(label);
  std::optional<ViewSnapshot> snapshot;
  {
    std::lock_guard lock(s.live_mutex);
    // Checked again because the lock was free during the reload and another view may have become
    // live; no state is then emitted.
    if (live_is(s, agent_id, tab_id)) snapshot = loading_snapshot(*s.live, s.live->history.current);
  }
  if (snapshot) emit_state(browser, *snapshot);
}

// Only a bad delta is an error. A view that isn't live, or a history with no entry in that
// direction, gives success without any effect.
std::expected<void, std::string> browser_history(Browser& browser, std::string_view agent_id,
                                                 std::string_view tab_id, std::int64_t delta) {
  if (delta != 1 && delta != -1) return std::unexpected("badDelta");
  BrowserState& s = browser.state;
  std::optional<ViewSnapshot> snapshot;
  {
    std::lock_guard lock(s.live_mutex);
    // The record steps first, and the page follows through history.go outside the lock. If the
    // script can't be run, that is only logged, and the state with the new URL is still emitted.
    if (live_is(s, agent_id, tab_id) && BrowserHistory::step(s.live->history, static_cast<int>(delta))) {
      snapshot = loading_snapshot(*s.live, s.live->history.current);
    }
  }
  if (!snapshot) return {};
  const std::string label = view_label(agent_id, tab_id);
  if (browser.services.host->exists(label)) {
    if (auto ran = browser.services.host->evaluate_agent(label, fmt::format("history.go({})", delta)); !ran) {
      applog::warn("browser.history_failed", fmt::format("agent={} err={}", agent_id, debug_text(ran.error())));
    }
  }
  emit_state(browser, *snapshot);
  return {};
}

void browser_set_bounds(Browser& browser, std::string_view agent_id, const RawBounds& bounds) {
  std::optional<std::string> tab;
  {
    std::lock_guard lock(browser.state.live_mutex);
    // The tab is copied out so that the lock ends before place_live_view, which takes live_mutex
    // itself and checks again that this tab is live.
    if (browser.state.live && browser.state.live->agent_id == agent_id) tab = browser.state.live->tab_id;
  }
  if (!tab) return;
  place_live_view(browser, agent_id, *tab, round_bounds(bounds), true);
}

std::optional<LoadState> browser_load_state(Browser& browser, std::string_view agent_id, std::string_view tab_id) {
  std::lock_guard lock(browser.state.live_mutex);
  // An empty result means "not the live view", which differs from a live view that isn't loading.
  if (!live_is(browser.state, agent_id, tab_id)) return std::nullopt;
  return LoadState{browser.state.live->committed, browser.state.live->loading};
}

// Only asks the page to stop; the record's loading flag isn't changed here.
void browser_stop(Browser& browser, std::string_view agent_id, std::string_view tab_id) {
  if (!is_live(browser.state, agent_id, tab_id)) return;
  const std::string label = view_label(agent_id, tab_id);
  if (!browser.services.host->exists(label)) return;
  if (auto ran = browser.services.host->evaluate_agent(label, "window.stop()"); !ran) {
    applog::warn("browser.stop_failed", fmt::format("agent={} err={}", agent_id, debug_text(ran.error())));
  }
}

}  // namespace browser
