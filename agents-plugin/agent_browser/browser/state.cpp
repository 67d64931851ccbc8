/*
 * Moves view records in and out of the live place and the parked list, keeps what the run
 * remembers of tabs, URLs, titles and profiles, and turns snapshots and hold changes into JSON
 * events. Functions on shared fields lock only the mutex of the field at hand, one after another,
 * so an answer drawn from several places is not one joint picture of them. Records are handed out
 * by value, which lets callers work on them without a lock. Events go through one helper that logs
 * a failed send and carries on.
 */
#include "agents-plugin/agent_browser/browser/state.hpp"

#include <algorithm>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"

namespace browser {

// The insert both tests and marks, so of two simultaneous calls for one id only one gets true.
// That caller must call end_profile_delete, or profile_blocked stays true for the id.
bool BrowserState::begin_profile_delete(std::string_view profile_id) {
  std::lock_guard lock(profiles_mutex);
  return deleting_profiles.emplace(profile_id).second;
}

// Both sets change under one lock, so profile_blocked never sees a removed profile in neither of
// them. With `removed` false the id becomes usable again.
void BrowserState::end_profile_delete(std::string_view profile_id, bool removed) {
  std::lock_guard lock(profiles_mutex);
  if (auto it = deleting_profiles.find(profile_id); it != deleting_profiles.end()) deleting_profiles.erase(it);
  if (removed) removed_profiles.emplace(profile_id);
}

// Threads are joined here, while the members they use still exist; destroying a joinable
// std::thread would also end the process.
Browser::~Browser() {
  {
    // The flag is set under the mutex so that a thread about to wait on sweeper_cv with this mutex
    // cannot miss both the flag and the notification.
    std::lock_guard lock(sweeper_mutex);
    sweeper_stop = true;
  }
  sweeper_cv.notify_all();
  if (sweeper.joinable()) sweeper.join();
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> shields;
  {
    // The list is swapped out so the joins, which may wait for a shield creation to finish, run
    // without the lock.
    std::lock_guard lock(shield_threads_mutex);
    shields.swap(shield_threads);
  }
  for (auto& entry : shields) entry.first.join();
}

std::string view_label(std::string_view agent_id, std::string_view tab_id) {
  return fmt::format("browser-{}-{}", agent_id, tab_id);
}

// The NUL keeps pairs apart that plain joining would merge: "a" with "bc" and "ab" with "c" would
// both read "abc". The key must be handled with its length, as a C string would end at the agent
// id.
std::string tab_key(std::string_view agent_id, std::string_view tab_id) {
  std::string key(agent_id);
  key.push_back('\0');
  key.append(tab_id);
  return key;
}

std::string shield_label(std::string_view agent_id, std::string_view tab_id) {
  return fmt::format("browser-shield-{}-{}", agent_id, tab_id);
}

namespace {

bool is_tab(const ViewRecord& r, std::string_view agent_id, std::string_view tab_id) {
  return r.agent_id == agent_id && r.tab_id == tab_id;
}

}  // namespace

bool is_live(const BrowserState& state, std::string_view agent_id, std::string_view tab_id) {
  std::lock_guard lock(state.live_mutex);
  return state.live && is_tab(*state.live, agent_id, tab_id);
}

void clear_denied_urls(BrowserState& state) {
  std::lock_guard lock(state.denied_mutex);
  state.denied_download_urls.clear();
}

// Swapping with an empty optional leaves the live place truly empty; moving from it would leave a
// record with moved-out fields. live_mutex is released before clear_denied_urls takes its own
// lock.
std::optional<ViewRecord> take_any(BrowserState& state) {
  std::optional<ViewRecord> out;
  {
    std::lock_guard lock(state.live_mutex);
    out.swap(state.live);
  }
  if (out) clear_denied_urls(state);
  return out;
}

// The old record leaves and the new one enters under one lock, so no other thread sees an empty
// live place in between. When nothing was replaced, the denied URLs are kept.
std::optional<ViewRecord> put_live(BrowserState& state, ViewRecord record) {
  std::optional<ViewRecord> out;
  {
    std::lock_guard lock(state.live_mutex);
    out.swap(state.live);
    state.live = std::move(record);
  }
  if (out) clear_denied_urls(state);
  return out;
}

std::optional<ViewRecord> take_parked(BrowserState& state, std::string_view agent_id, std::string_view tab_id) {
  std::lock_guard lock(state.parked_mutex);
  auto it = std::find_if(state.parked.begin(), state.parked.end(),
                         [&](const ParkedView& p) { return is_tab(p.record, agent_id, tab_id); });
  if (it == state.parked.end()) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator. The entry's `warm` flag is lost
  // with it.
  ViewRecord out = std::move(it->record);
  state.parked.erase(it);
  return out;
}

// Clears only `committed`, and only in the live record; `loading` keeps its value.
void reset_load_flags(BrowserState& state, std::string_view agent_id, std::string_view tab_id) {
  std::lock_guard lock(state.live_mutex);
  if (state.live && is_tab(*state.live, agent_id, tab_id)) state.live->committed = false;
}

// emplace tells whether the key is new, and the answer is its opposite: the first call for a tab
// gives false, later ones true.
bool mark_opened(BrowserState& state, std::string_view agent_id, std::string_view tab_id) {
  std::lock_guard lock(state.opened_mutex);
  return !state.opened_tabs.emplace(tab_key(agent_id, tab_id)).second;
}

bool profile_blocked(const BrowserState& state, std::string_view profile_id) {
  std::lock_guard lock(state.profiles_mutex);
  return state.deleting_profiles.contains(profile_id) || state.removed_profiles.contains(profile_id);
}

// The favicon and error stay unset because a record holds neither, and state_payload then leaves
// their keys out.
ViewSnapshot view_snapshot(const ViewRecord& record) {
  ViewSnapshot s;
  s.agent_id = record.agent_id;
  s.tab_id = record.tab_id;
  s.url = record.history.current;
  s.title = record.title;
  s.loading = record.loading;
  s.can_go_back = !record.history.back.empty();
  s.can_go_forward = !record.history.forward.empty();
  return s;
}

// The flags are set before the snapshot is taken so that it shows them. The snapshot carries the
// URL being loaded, while history.current still names the old page; the record keeps a copy in
// last_state.
ViewSnapshot loading_snapshot(ViewRecord& record, std::string_view url) {
  record.loading = true;
  record.committed = false;
  ViewSnapshot s = view_snapshot(record);
  s.url = std::string(url);
  record.last_state = s;
  return s;
}

// Reservations are keyed by destination, so finding a view's downloads means scanning the values.
bool download_in_flight(const BrowserState& state, std::string_view label) {
  std::lock_guard lock(state.reservations_mutex);
  return std::any_of(state.download_reservations.begin(), state.download_reservations.end(),
                     [&](const auto& entry) { return entry.second == label; });
}

// `visit` runs with the lock of the record's place held and must not take it again: calling
// is_live from it on the live record would lock a std::mutex twice in one thread.
void for_each_view_of(BrowserState& state, std::string_view agent_id, std::string_view tab_id,
                      const std::function<void(ViewRecord&)>& visit) {
  {
    std::lock_guard lock(state.live_mutex);
    if (state.live && is_tab(*state.live, agent_id, tab_id)) visit(*state.live);
  }
  {
    std::lock_guard lock(state.background_mutex);
    if (state.background && is_tab(*state.background, agent_id, tab_id)) visit(*state.background);
  }
  std::lock_guard lock(state.parked_mutex);
  for (auto& p : state.parked) {
    if (is_tab(p.record, agent_id, tab_id)) visit(p.record);
  }
}

// Nothing is merged, so a tab with held records in two places is listed twice.
std::vector<std::string> held_tabs_of(const BrowserState& state, std::string_view agent_id) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(state.live_mutex);
    if (state.live && state.live->agent_id == agent_id && state.live->held) out.push_back(state.live->tab_id);
  }
  {
    std::lock_guard lock(state.background_mutex);
    if (state.background && state.background->agent_id == agent_id && state.background->held) {
      out.push_back(state.background->tab_id);
    }
  }
  std::lock_guard lock(state.parked_mutex);
  for (const auto& p : state.parked) {
    if (p.record.agent_id == agent_id && p.record.held) out.push_back(p.record.tab_id);
  }
  return out;
}

bool is_current_agent(const BrowserState& state, std::string_view agent_id) {
  std::lock_guard lock(state.lease_mutex);
  return state.lease_holder && *state.lease_holder == agent_id;
}

// A stored entry may itself hold no URL; that reads the same as a label with no entry.
std::optional<std::string> browser_view_lookup(const BrowserState& state, std::string_view label) {
  std::lock_guard lock(state.urls_mutex);
  auto it = state.remembered_urls.find(label);
  if (it == state.remembered_urls.end()) return std::nullopt;
  return it->second;
}

void browser_view_set(BrowserState& state, std::string_view label, std::string_view url) {
  std::lock_guard lock(state.urls_mutex);
  auto it = state.remembered_urls.find(label);
  if (it == state.remembered_urls.end()) {
    state.remembered_urls.emplace(std::string(label), std::string(url));
  } else if (it->second != url) {
    it->second = std::string(url);
  }
}

// With an empty title the URL is ignored, since the whole entry goes.
void browser_view_update(BrowserState& state, std::string_view label, std::string_view url, std::string_view title) {
  std::lock_guard lock(state.titles_mutex);
  if (title.empty()) {
    if (auto it = state.remembered_titles.find(label); it != state.remembered_titles.end()) {
      state.remembered_titles.erase(it);
    }
    return;
  }
  state.remembered_titles.insert_or_assign(std::string(label), std::pair{std::string(url), std::string(title)});
}

// Only the sign of `delta` counts, so -3 also moves one page, and 0 does nothing. With back [a, b]
// and current c, a step of -1 leaves back [a], current b and forward [c]; a step of +1 then
// restores the start. When the list on that side is empty, nothing changes.
bool history_step(NavHistory& history, int delta) {
  if (delta < 0) {
    if (history.back.empty()) return false;
    history.forward.push_back(std::move(history.current));
    history.current = std::move(history.back.back());
    history.back.pop_back();
    return true;
  }
  if (delta > 0) {
    if (history.forward.empty()) return false;
    history.back.push_back(std::move(history.current));
    history.current = std::move(history.forward.back());
    history.forward.pop_back();
    return true;
  }
  return false;
}

bool BrowserHistory::step(NavHistory& history, int delta) { return history_step(history, delta); }

std::string state_payload(const ViewSnapshot& s) {
  boost::json::object o;
  o["agentId"] = s.agent_id;
  o["tabId"] = s.tab_id;
  o["url"] = s.url;
  o["title"] = s.title;
  // An absent favicon or error leaves its key out, unlike emit_hold, which writes an absent
  // message as null.
  if (s.favicon) o["favicon"] = *s.favicon;
  o["loading"] = s.loading;
  o["canGoBack"] = s.can_go_back;
  o["canGoForward"] = s.can_go_forward;
  if (s.error) o["error"] = *s.error;
  return boost::json::serialize(o);
}

// The quotes are part of the result, and line breaks and inner quotes are escaped, so a log field
// stays on one line. shield_script relies on this as well for its string literals.
std::string debug_text(std::string_view text) {
  return boost::json::serialize(boost::json::value(boost::json::string(text)));
}

namespace {

// Without an emit function the event is dropped silently. A failed send is logged and not reported
// to the caller.
void emit_logged(Browser& browser, std::string_view event, std::string payload, std::string_view agent_id) {
  if (!browser.services.emit) return;
  if (auto sent = browser.services.emit(event, std::move(payload)); !sent) {
    applog::warn("browser.emit_failed", fmt::format("agent={} err={}", agent_id, debug_text(sent.error())));
  }
}

}  // namespace

void emit_state(Browser& browser, const ViewSnapshot& snapshot) {
  emit_logged(browser, "browser:state", state_payload(snapshot), snapshot.agent_id);
}

void emit_hold(Browser& browser, std::string_view agent_id, std::string_view tab_id, bool held,
               std::optional<std::string_view> message) {
  boost::json::object o;
  o["agentId"] = agent_id;
  o["tabId"] = tab_id;
  o["held"] = held;
  if (message) {
    o["message"] = *message;
  } else {
    o["message"] = nullptr;
  }
  emit_logged(browser, "browser:hold", boost::json::serialize(o), agent_id);
}

void emit_download_interrupted(Browser& browser, std::string_view agent_id, std::string_view file_name) {
  boost::json::object o;
  o["agentId"] = agent_id;
  o["fileName"] = file_name;
  o["outcome"] = "interrupted";
  // No host is passed in, so receivers get the fixed text "unknown".
  o["host"] = "unknown";
  emit_logged(browser, "browser:download", boost::json::serialize(o), agent_id);
}

}  // namespace browser
