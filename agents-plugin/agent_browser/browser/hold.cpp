/*
 * Marks an agent's tab as held, frees it again on the user's take-over or at a turn's end, and
 * emits each change. The held mark sits in the view records, while the turn of the latest hold is
 * kept per agent and tab in browser.turns, so that a turn's end can tell old holds from renewed
 * ones. Both ways of freeing go through release_hold, which changes state alone; its callers then
 * remove the shield, log and emit.
 */
#include "agents-plugin/agent_browser/browser/hold.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace browser {

namespace {

bool hold_is_tab(const ViewRecord& r, std::string_view agent_id, std::string_view tab_id) {
  return r.agent_id == agent_id && r.tab_id == tab_id;
}

Clock::time_point hold_now(Browser& browser) { return browser.services.now ? browser.services.now() : Clock::now(); }

}  // namespace

bool taken_over(const BrowserState& s, std::string_view agent_id, std::string_view tab_id) {
  std::lock_guard lock(s.taken_over_mutex);
  return s.taken_over.contains(tab_key(agent_id, tab_id));
}

void hold_tab(Browser& browser, std::string_view agent_id, std::string_view tab_id) {
  BrowserState& s = browser.state;
  const Clock::time_point now = hold_now(browser);
  // a parked view of the tab becomes the background view first
  if (auto parked = take_parked(s, agent_id, tab_id)) set_background_view(browser, std::move(*parked));

  bool newly = false;
  for_each_view_of(s, agent_id, tab_id, [&](ViewRecord& r) {
    // A repeated hold leaves hold_changed_at at the first hold's time and causes no second log
    // line or event.
    if (r.held) return;
    r.held = true;
    r.hold_changed_at = now;
    newly = true;
  });
  // Only a fresh hold forgets the note of the last release; a refresh leaves the notes alone.
  if (newly) {
    std::lock_guard lock(s.hold_notes_mutex);
    if (auto it = s.hold_notes.find(tab_key(agent_id, tab_id)); it != s.hold_notes.end()) s.hold_notes.erase(it);
  }
  {
    std::lock_guard lock(browser.turns_mutex);
    AgentTurns& turns = browser.turns[std::string(agent_id)];
    // Written on a repeated hold too, even when no view exists: a tab held in turn 3 and again in
    // turn 4 is recorded under 4, so the end of turn 3 keeps it.
    turns.tabs.insert_or_assign(std::string(tab_id), turns.turn);
  }
  const bool live = is_live(s, agent_id, tab_id);
  if (newly) {
    applog::info("browser.hold", fmt::format("agent={} tab={} outcome=held", agent_id, tab_id));
    emit_hold(browser, agent_id, tab_id, true, std::nullopt);
  }
  if (live) {
    ensure_shield_from(browser, agent_id, tab_id, false);
    return;
  }
  std::optional<ViewSnapshot> snapshot;
  {
    // The snapshot is copied under the lock, so that emit_state runs after the slot is free again.
    std::lock_guard lock(s.background_mutex);
    if (s.background && hold_is_tab(*s.background, agent_id, tab_id)) snapshot = view_snapshot(*s.background);
  }
  if (snapshot) emit_state(browser, *snapshot);
}

bool release_hold(BrowserState& s, std::string_view agent_id, std::string_view tab_id,
                  std::optional<std::string_view> note, Clock::time_point now) {
  bool released = false;
  for_each_view_of(s, agent_id, tab_id, [&](ViewRecord& r) {
    if (!r.held) return;
    r.held = false;
    r.hold_changed_at = now;
    r.shield_nonce.reset();
    released = true;
  });
  // The note is stored or erased even when no view was held, so the result tells about the views,
  // not about the note.
  std::lock_guard lock(s.hold_notes_mutex);
  const std::string key = tab_key(agent_id, tab_id);
  if (note) {
    s.hold_notes.insert_or_assign(key, std::string(*note));
  } else if (auto it = s.hold_notes.find(key); it != s.hold_notes.end()) {
    s.hold_notes.erase(it);
  }
  return released;
}

void on_hold_message(Browser& browser, std::string_view label, std::string_view nonce) {
  BrowserState& s = browser.state;
  auto found = find_by_shield_label(s, label);
  if (!found) {
    applog::debug("browser.key_refused", "reason=notLiveWebview");
    return;
  }
  const auto& [agent, tab, shield_nonce] = *found;
  if (shield_nonce != nonce) {
    applog::debug("browser.key_refused", "reason=badKeyNonce");
    return;
  }
  (void)release_hold(s, agent, tab, std::nullopt, hold_now(browser));
  {
    std::lock_guard lock(s.taken_over_mutex);
    s.taken_over.insert(tab_key(agent, tab));
  }
  drop_shield(browser, agent, tab);
  applog::info("browser.hold", fmt::format("agent={} tab={} outcome=released reason=takenOver", agent, tab));
  emit_hold(browser, agent, tab, false, std::nullopt);
}

void release_holds_on_turn_end(Browser& browser, std::uint64_t ended, std::string_view agent_id) {
  BrowserState& s = browser.state;
  const std::vector<std::string> held = held_tabs_of(s, agent_id);
  std::vector<std::string> release;
  {
    std::lock_guard lock(browser.turns_mutex);
    auto it = browser.turns.find(agent_id);
    // With no turn recorded for any of the agent's tabs there is nothing to compare with, so all
    // its held tabs are freed.
    if (it == browser.turns.end() || it->second.tabs.empty()) {
      release = held;
    } else {
      auto& tabs = it->second.tabs;
      for (const auto& tab : held) {
        auto t = tabs.find(tab);
        // With ended = 5, a tab recorded under 5 is released and one under 6 is kept; a held tab
        // without a record is released as well.
        if (t == tabs.end() || t->second <= ended) release.push_back(tab);
      }
      std::erase_if(tabs, [&](const auto& entry) { return entry.second <= ended; });
    }
  }
  const Clock::time_point now = hold_now(browser);
  for (const auto& tab : release) {
    // The held list was read earlier, so a tab may have been freed since; skipping it avoids a
    // second released event.
    if (!release_hold(s, agent_id, tab, std::nullopt, now)) continue;
    close_shield(browser, agent_id, tab);
    applog::info("browser.hold", fmt::format("agent={} tab={} outcome=released reason=turnEnded", agent_id, tab));
    emit_hold(browser, agent_id, tab, false, std::nullopt);
  }
  if (held.size() > release.size()) {
    applog::info("browser.hold",
                 fmt::format("agent={} outcome=kept reason=newerTurn count={}", agent_id, held.size() - release.size()));
  }
}

}  // namespace browser
