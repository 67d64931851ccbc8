// Where views go when they leave the live view or the background view:
// parked (warm for reuse, or detained while downloads run) or closed; the
// unload of an agent's views for a reason, the orphan unload after the web
// interface reloaded, and the idle sweeper of the background view.
#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <pthread.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace browser {

namespace {

// Decides whether a view that has left its slot is parked or closed, and clears up what hangs on
// it: holds, notes, download reservations and remembered pages. Callers first take the record out
// of the shared state under its mutex, then pass it to retire_view, which ends in park_view or in
// release_view_hold followed by close_view. The three unload paths hold view_ops throughout, so
// they never overlap, while the narrower mutexes cover short reads and writes. A single background
// thread repeats the idle sweep once per period.
constexpr auto kIdleLimit = std::chrono::seconds(60);

// These two reasons mean the user may come back to the tab. unload_live uses the answer twice: to
// keep the remembered URL and title, and to allow the view to be parked warm.
bool keeps_remembered(std::string_view reason) { return reason == "paneInactive" || reason == "tabSwitch"; }

void forget_remembered(BrowserState& s, const std::string& label) {
  {
    std::lock_guard lock(s.titles_mutex);
    if (auto it = s.remembered_titles.find(label); it != s.remembered_titles.end()) s.remembered_titles.erase(it);
  }
  std::lock_guard lock(s.urls_mutex);
  if (auto it = s.remembered_urls.find(label); it != s.remembered_urls.end()) s.remembered_urls.erase(it);
}

// Clears the agent's holds in every view of the tab and forgets its note.
void release_hold_everywhere(BrowserState& s, std::string_view agent_id, std::string_view tab_id,
                             Clock::time_point now) {
  for_each_view_of(s, agent_id, tab_id, [&](ViewRecord& r) {
    r.held = false;
    r.hold_changed_at = now;
  });
  std::lock_guard lock(s.hold_notes_mutex);
  if (auto it = s.hold_notes.find(tab_key(agent_id, tab_id)); it != s.hold_notes.end()) s.hold_notes.erase(it);
}

// Uses the injected clock when there is one, so that tests control the time.
Clock::time_point now_of(Browser& browser) { return browser.services.now ? browser.services.now() : Clock::now(); }

}  // namespace

// Unless close_now is set, a running download parks the view even where parking is not allowed,
// since closing would cut it off. Without a download, parking needs permission: another agent's
// view is then parked warm only if memory is not under pressure, the current agent's in any case.
// Everything else is closed. For example, a tabSwitch with no download and under pressure closes a
// non-current agent's view.
void retire_view(Browser& browser, ViewRecord record, bool close_now, bool parking_allowed) {
  BrowserState& s = browser.state;
  const std::string agent = record.agent_id;
  const std::string tab = record.tab_id;
  const std::string label = view_label(agent, tab);
  const bool current = is_current_agent(s, agent);
  if (!close_now) {
    const bool downloads = download_in_flight(s, label);
    std::optional<std::string_view> park;
    if (parking_allowed && !current && !downloads) {
      // Under pressure park stays empty and control falls through to the close below.
      if (!under_pressure(browser)) park = "warm";
    } else if (downloads) {
      park = "downloadInFlight";
    } else if (parking_allowed) {
      park = "warm";  // the lease holder's view, kept without a memory check
    }
    if (park) {
      park_view(browser, std::move(record), *park);
      return;
    }
  }
  release_view_hold(browser, record);
  close_view(browser, agent, tab);
}

void park_view(Browser& browser, ViewRecord record, std::string_view reason) {
  const std::string label = view_label(record.agent_id, record.tab_id);
  // The webview may already be gone; the record is parked all the same.
  if (browser.services.host->exists(label)) browser.services.host->conceal(label);
  // A concealed view no longer has a place on screen, so whoever takes it back has to place it
  // again.
  record.placed = false;
  applog::info("browser.detain", fmt::format("agent={} tab={} reason={} loading={}", record.agent_id, record.tab_id,
                                             reason, record.loading));
  std::lock_guard lock(browser.state.parked_mutex);
  // Adding at the end keeps the list ordered from oldest to newest. The flag is false only for a
  // view detained by a download, which marks it as not warm.
  browser.state.parked.push_back(ParkedView{std::move(record), reason != "downloadInFlight"});
}

void release_view_hold(Browser& browser, const ViewRecord& record) {
  BrowserState& s = browser.state;
  {
    std::lock_guard lock(s.hold_notes_mutex);
    // The note is dropped even if this record is not held; the shield, log line and event below
    // are only for a record that is.
    if (auto it = s.hold_notes.find(tab_key(record.agent_id, record.tab_id)); it != s.hold_notes.end()) {
      s.hold_notes.erase(it);
    }
  }
  if (!record.held) return;
  close_shield(browser, record.agent_id, record.tab_id);
  applog::info("browser.hold",
               fmt::format("agent={} tab={} outcome=released reason=viewClosed", record.agent_id, record.tab_id));
  emit_hold(browser, record.agent_id, record.tab_id, false, std::nullopt);
}

void close_view(Browser& browser, std::string_view agent_id, std::string_view tab_id) {
  BrowserState& s = browser.state;
  const std::string label = view_label(agent_id, tab_id);
  std::vector<std::filesystem::path> cut;
  {
    std::lock_guard lock(s.reservations_mutex);
    // Reservations are keyed by path, so all of them are scanned for the ones whose value is this
    // label. They are removed before the webview closes, and their paths count as interrupted.
    for (auto it = s.download_reservations.begin(); it != s.download_reservations.end();) {
      if (it->second == label) {
        cut.push_back(it->first);
        it = s.download_reservations.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!cut.empty()) {
    {
      std::lock_guard lock(s.batches_mutex);
      // Batch keys are pairs that start with the label, so this drops the view's batches whatever
      // the second part is.
      std::erase_if(s.download_batches, [&](const auto& entry) { return entry.first.first == label; });
    }
    std::lock_guard lock(s.interrupted_mutex);
    s.interrupted_downloads.insert(s.interrupted_downloads.end(), cut.begin(), cut.end());
  }
  // Comes between recording the cut downloads and draining the list, so paths added to the list
  // while the webview closes are reported in the same pass.
  close_webview(browser, agent_id, tab_id);
  std::vector<std::filesystem::path> interrupted;
  {
    std::lock_guard lock(s.interrupted_mutex);
    // Swapping empties the shared list under the lock, so no path is reported twice and the events
    // go out with the mutex free.
    interrupted.swap(s.interrupted_downloads);
  }
  for (const auto& path : interrupted) {
    const auto name = path.filename();
    // A path such as /d/report.pdf is reported as report.pdf. One ending in a slash has no file
    // name, and that case, like "." and "..", is reported as "download".
    std::string file_name = name.empty() || name == "." || name == ".." ? "download" : name.string();
    applog::info("browser.download", fmt::format("agent={} host=unknown outcome=interrupted bytes=0", agent_id));
    emit_download_interrupted(browser, agent_id, file_name);
  }
}

void close_webview(Browser& browser, std::string_view agent_id, std::string_view tab_id) {
  WebviewHost& host = *browser.services.host;
  const std::string label = view_label(agent_id, tab_id);
  // An absent webview counts as done, so closing the same tab twice does no harm.
  if (!host.exists(label)) {
    applog::debug("browser.close", fmt::format("agent={} tab={} outcome=absent", agent_id, tab_id));
    return;
  }
  if (auto closed = host.close(label); !closed) {
    applog::warn("browser.close_failed", fmt::format("agent={} tab={} err={}", agent_id, tab_id, closed.error()));
    return;
  }
  // A close that succeeds may still leave the label resolving for a while, so the host is asked
  // again, and a label still in use is logged as pending instead of closed.
  if (host.exists(label)) {
    applog::warn("browser.close_pending",
                 fmt::format("agent={} tab={} detail=label_still_resolves", agent_id, tab_id));
  } else {
    applog::debug("browser.close", fmt::format("agent={} tab={} outcome=closed", agent_id, tab_id));
  }
}

void forget_agent_records(Browser& browser, std::string_view agent_id) {
  {
    std::lock_guard lock(browser.tabs_mutex);
    if (auto it = browser.synced_tabs.find(agent_id); it != browser.synced_tabs.end()) browser.synced_tabs.erase(it);
  }
  {
    std::lock_guard lock(browser.tab_projects_mutex);
    if (auto it = browser.tab_projects.find(agent_id); it != browser.tab_projects.end()) browser.tab_projects.erase(it);
  }
  std::lock_guard lock(browser.turns_mutex);
  if (auto it = browser.turns.find(agent_id); it != browser.turns.end()) browser.turns.erase(it);
}

void unload_live(Browser& browser, std::string_view agent_id, std::string_view reason) {
  BrowserState& s = browser.state;
  // Held to the end, so no other view operation can move a record between the steps below.
  std::lock_guard ops(s.view_ops);
  const bool closed = reason == "agentClosed";
  if (closed) {
    // Collected before anything is released, because the release clears the flags this list is
    // built from.
    const std::vector<std::string> held = held_tabs_of(s, agent_id);
    const auto now = now_of(browser);
    // All flags are cleared before any event is sent. When the views are retired later,
    // release_view_hold finds held false and does not announce the same release again.
    for (const auto& tab : held) release_hold_everywhere(s, agent_id, tab, now);
    for (const auto& tab : held) {
      close_shield(browser, agent_id, tab);
      applog::info("browser.hold", fmt::format("agent={} tab={} outcome=released reason=agentClosed", agent_id, tab));
      emit_hold(browser, agent_id, tab, false, std::nullopt);
    }
    // the browser MCP records (tokens, listeners, call locks, cursors, turns)
    // belong to the MCP server, which forgets them through its own teardown
    forget_agent_records(browser, agent_id);
    std::optional<ViewRecord> background;
    {
      std::lock_guard lock(s.background_mutex);
      // The record is swapped out under the lock and retired after it, so host calls and events
      // run without background_mutex.
      if (s.background && s.background->agent_id == agent_id) background.swap(s.background);
    }
    if (background) retire_view(browser, std::move(*background), true, false);
  }
  std::optional<ViewRecord> live;
  {
    std::lock_guard lock(s.live_mutex);
    // Another agent's live view is left alone, and the call ends here without the unload log line.
    if (!s.live || s.live->agent_id != agent_id) return;
    live.swap(s.live);
  }
  clear_denied_urls(s);
  if (!keeps_remembered(reason)) forget_remembered(s, view_label(live->agent_id, live->tab_id));
  // The live record is out of the shared state but not yet parked, so this eviction cannot reach
  // the view that is being unloaded.
  if (reason == "paneInactive") evict_warm(browser, "paneInactive", agent_id);
  // agentClosed forces a close, paneInactive and tabSwitch permit parking, and any other reason
  // parks only for a running download.
  retire_view(browser, std::move(*live), closed, keeps_remembered(reason));
  if (closed) {
    std::vector<ViewRecord> taken;
    {
      std::lock_guard lock(s.parked_mutex);
      for (auto it = s.parked.begin(); it != s.parked.end();) {
        if (it->record.agent_id == agent_id) {
          // Matching records are moved out first and closed after the lock is released, which
          // keeps parked_mutex free during the host calls.
          taken.push_back(std::move(it->record));
          it = s.parked.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& r : taken) {
      release_view_hold(browser, r);
      close_view(browser, r.agent_id, r.tab_id);
    }
  }
  if (!keeps_remembered(reason)) evict_warm(browser, reason, std::nullopt);
  applog::info("browser.unload", fmt::format("agent={} reason={}", agent_id, reason));
}

void unload_orphan(Browser& browser) {
  std::lock_guard ops(browser.state.view_ops);
  // After a reload of the web interface no caller knows whose view was live, so it is taken
  // whoever owns it.
  if (auto live = take_any(browser.state)) {
    const std::string agent = live->agent_id;
    // With parking not allowed, the view survives only while a download is running, and is closed
    // otherwise.
    retire_view(browser, std::move(*live), false, false);
    applog::info("browser.unload", fmt::format("agent={} reason=frontendReloaded", agent));
  }
}

bool sweep_idle_once(Browser& browser, Clock::time_point now) {
  BrowserState& s = browser.state;
  std::lock_guard ops(s.view_ops);
  std::optional<ViewRecord> taken;
  std::optional<std::string> kept_line;
  {
    std::lock_guard lock(s.background_mutex);
    if (s.background) {
      ViewRecord& r = *s.background;
      const bool leased = is_current_agent(s, r.agent_id);
      // A hold change stamped later than now gives zero instead of a negative age, and a view with
      // no stamp also counts as zero.
      const auto since = r.hold_changed_at ? std::max(now - *r.hold_changed_at, Clock::duration::zero())
                                           : Clock::duration::zero();
      // All four conditions must be met: not held, agent not leased, a hold change on record, and
      // strictly more than 60 seconds since it. At exactly 60 seconds the view stays, and one
      // whose hold never changed is never swept.
      if (!r.held && !leased && r.hold_changed_at && since > kIdleLimit) {
        taken.swap(s.background);
      } else {
        const std::string since_ms =
            r.hold_changed_at
                ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count())
                : std::string("none");
        // The line is built under the lock, while the record can be read, and logged after it.
        kept_line = fmt::format("agent={} held={} leased={} since_ms={}", r.agent_id, r.held, leased, since_ms);
      }
    }
  }
  if (taken) {
    const std::string agent = taken->agent_id;
    retire_view(browser, std::move(*taken), false, false);
    applog::info("browser.unload", fmt::format("agent={} reason=agentIdle", agent));
    return true;
  }
  if (kept_line) applog::debug("browser.agent_idle_kept", *kept_line);
  return false;
}

void ensure_agent_idle_sweeper(Browser& browser) {
  std::lock_guard lock(browser.sweeper_mutex);
  // The flag is checked and set under the mutex, so two callers at once still start a single
  // thread.
  if (browser.sweeper_started) return;
  browser.sweeper_started = true;
  applog::debug("browser.agent_idle_sweeper", "outcome=started");
  // The thread keeps a reference to the browser, so the browser has to outlive it: set
  // sweeper_stop under sweeper_mutex, notify, and join before destruction.
  browser.sweeper = std::thread([&browser] {
    // Linux allows thread names of 15 characters plus the terminator, and this one uses all 15.
    pthread_setname_np(pthread_self(), "browser-agent-i");
    for (;;) {
      {
        std::unique_lock wait(browser.sweeper_mutex);
        // a wake-up before the period ends waits on for the time left
        if (browser.sweeper_cv.wait_for(wait, browser.sweep_period, [&] { return browser.sweeper_stop; })) return;
      }
      // Runs after the inner block has released sweeper_mutex, so a sweep that takes long does not
      // block a stop request or another call to the starter.
      sweep_idle_once(browser, now_of(browser));
    }
  });
}

}  // namespace browser
