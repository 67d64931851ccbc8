/*
 * Carries out the tools' browser operations on the shared browser state. Calls on a tab look for
 * its record among the live, background and, where it matters, parked views, each under its own
 * mutex. ensure_view_core is the central step: it finds, adopts or rebuilds a view while holding
 * view_ops, and the page calls reach it through a callback given to them at construction. A lease
 * queues agents by ticket, and the guard it returns ends the turn.
 */
#include "agents-plugin/agent_browser/browser_mcp/ops.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/hold.hpp"
#include "agents-plugin/agent_browser/browser_mcp/navigation.hpp"
#include "agents-plugin/agent_browser/browser_mcp/screenshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace browser_mcp::ops {
namespace {

using browser::Clock;
using browser::ViewRecord;

// A remembered URL a view can be rebuilt from.
bool usable_url(const std::string& url) {
  // Accepted by exact text, because the scheme test below admits only http and https.
  if (url == "about:blank") return true;
  auto parsed = browser::parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

// The recorded URL wins, but only if it is usable; one with another scheme falls through to the
// URL remembered with the tab's title, which has to pass the same test.
std::optional<std::string> rebuild_url(const browser::BrowserState& s, const std::string& label) {
  if (auto recorded = browser::browser_view_lookup(s, label); recorded && usable_url(*recorded)) return recorded;
  std::lock_guard lock(s.titles_mutex);
  if (auto it = s.remembered_titles.find(label); it != s.remembered_titles.end() && usable_url(it->second.first)) {
    return it->second.first;
  }
  return std::nullopt;
}

// Returns a copy made under tabs_mutex, so callers can use the entry after the lock is gone.
std::optional<browser::McpTab> synced_entry(browser::Browser& b, std::string_view agent, std::string_view tab) {
  std::lock_guard lock(b.tabs_mutex);
  auto it = b.synced_tabs.find(agent);
  if (it == b.synced_tabs.end()) return std::nullopt;
  for (const auto& t : it->second) {
    if (t.id == tab) return t;
  }
  return std::nullopt;
}

}  // namespace

bool is_tab(const ViewRecord& r, std::string_view agent, std::string_view tab) {
  return browser::view_label(r.agent_id, r.tab_id) == browser::view_label(agent, tab);
}

Clock::time_point browser_now(browser::Browser& b) { return b.services.now ? b.services.now() : Clock::now(); }

// Holds view_ops until it returns, as open_for_agent requires of its caller. The result is false
// for a view that already existed and true for a rebuilt one. Unlike open_or_navigate it never
// navigates an existing view.
std::expected<bool, std::string> ensure_view_core(browser::Browser& b, std::string_view agent, std::string_view tab) {
  browser::BrowserState& s = b.state;
  std::lock_guard ops(s.view_ops);
  const std::string label = browser::view_label(agent, tab);
  {
    // A live view is left exactly as it is, with no change to its bounds or visibility.
    std::lock_guard lock(s.live_mutex);
    if (s.live && is_tab(*s.live, agent, tab)) return false;
  }
  bool background = false;
  {
    std::lock_guard lock(s.background_mutex);
    background = s.background && is_tab(*s.background, agent, tab);
  }
  if (background) {
    browser::WebviewHost& host = *b.services.host;
    // The record may exist without a host view; the bounds and the hiding are then skipped and the
    // call still succeeds.
    if (host.exists(label)) {
      browser::apply_view_bounds(host, label, browser::kBackgroundBounds);
      host.hide(label);
    }
    return false;
  }
  // The list is only searched here. The record is taken out after parked_mutex is released, and a
  // take that comes back empty is reported like a tab without a view.
  bool parked = false;
  {
    std::lock_guard lock(s.parked_mutex);
    for (const auto& p : s.parked) parked = parked || is_tab(p.record, agent, tab);
  }
  if (parked) {
    auto record = browser::take_parked(s, agent, tab);
    if (!record) return std::unexpected(std::string("notLiveWebview"));
    // Any parked view of the tab will do: neither its URL nor its profile is compared, since the
    // caller asked for a view and not for a page.
    browser::set_background_view(b, std::move(*record));
    return false;
  }
  std::optional<std::string> url = rebuild_url(s, label);
  if (!url) return std::unexpected(std::string("notLiveWebview"));
  const std::string profile = agent_profile(b, agent);
  const Clock::time_point start = browser_now(b);
  // about:blank is put together by hand with an empty host; its text must stay exactly
  // "about:blank", which is what the open's logging compares with.
  std::optional<browser::Url> parsed =
      *url == "about:blank" ? browser::Url{"about", "", std::nullopt, "about:blank"} : browser::parse_url(*url);
  if (!parsed) return std::unexpected(std::string("notLiveWebview"));
  // The open's failure code is passed on unchanged; ensure_view rewords only "notLiveWebview".
  if (auto opened = open_for_agent(b, agent, tab, profile, *parsed, start); !opened) {
    return std::unexpected(opened.error());
  }
  return true;
}

// Takes view_ops itself, so a caller that holds it must release it first. A tab the user has taken
// over is refused before any hold is placed.
std::expected<void, std::string> hold_unless_taken(browser::Browser& b, std::string_view agent,
                                                   std::string_view tab) {
  if (browser::taken_over(b.state, agent, tab)) return std::unexpected(std::string("Tab taken over by the user"));
  std::lock_guard ops(b.state.view_ops);
  browser::hold_tab(b, agent, tab);
  return {};
}

// Each mutex is released before the next is taken, so no two are held together. An empty result
// means that no view was found, which differs from a view with both flags false.
std::optional<LoadFlags> load_flags(browser::Browser& b, std::string_view agent, std::string_view tab) {
  browser::BrowserState& s = b.state;
  {
    std::lock_guard lock(s.live_mutex);
    if (s.live && is_tab(*s.live, agent, tab)) return LoadFlags{s.live->loading, s.live->committed};
  }
  {
    std::lock_guard lock(s.background_mutex);
    if (s.background && is_tab(*s.background, agent, tab)) {
      return LoadFlags{s.background->loading, s.background->committed};
    }
  }
  std::lock_guard lock(s.parked_mutex);
  for (const auto& p : s.parked) {
    if (is_tab(p.record, agent, tab)) return LoadFlags{p.record.loading, p.record.committed};
  }
  return std::nullopt;
}

// ---- AppOps -------------------------------------------------------------------------

AppOps::AppOps(browser::Browser& browser, LogCursors& cursors)
    : browser_(browser),
      page_{browser, cursors, [b = &browser](std::string_view agent, std::string_view tab) {
              // Lets the page calls make sure of a view without going through AppOps. It captures
              // a plain pointer, so the browser must outlive this object.
              return ensure_view_core(*b, agent, tab);
            }} {}

// Blocks without a time limit until the caller's ticket is served. With now_serving at 5 and
// next_ticket at 7, the caller draws 7, next_ticket becomes 8, and the caller waits until tickets
// 5 and 6 are done.
std::optional<tools::LeaseGuard> AppOps::lease(std::string_view agent) {
  browser::BrowserState& s = browser_.state;
  // Reads the real clock, not browser_now, so a clock supplied by the services does not affect the
  // measured wait.
  const Clock::time_point start = Clock::now();
  bool waited = false;
  {
    std::unique_lock lock(s.lease_mutex);
    const std::uint64_t ticket = s.next_ticket++;
    // Decided before waiting, because afterwards now_serving equals the ticket in every case.
    waited = s.now_serving != ticket;
    s.lease_cv.wait(lock, [&] { return s.now_serving == ticket; });
    // Set under lease_mutex as soon as the turn begins, so the holder and the served ticket change
    // under the same lock.
    s.lease_holder = std::string(agent);
  }
  if (waited) {
    const auto took = Clock::now() - start;
    applog::debug("browser.mcp.lease",
                  fmt::format("agent={} waited_ms={}", agent,
                              std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  // The guard keeps its own copy of the agent's name, since the view passed in may not last as
  // long as the lease.
  return tools::LeaseGuard([b = &browser_, agent = std::string(agent)] { browser::end_of_call_eviction(*b, agent); });
}

// Rewords the internal "notLiveWebview" as the tools' "Unknown tab"; other failure codes pass
// through.
tools::OpResult<bool> AppOps::ensure_view(std::string_view agent, std::string_view tab) {
  browser::ensure_agent_idle_sweeper(browser_);
  auto r = ensure_view_core(browser_, agent, tab);
  if (!r && r.error() == "notLiveWebview") return std::unexpected(std::string("Unknown tab"));
  return r;
}

std::vector<tools::TabInfo> AppOps::tabs(std::string_view agent) {
  const std::vector<std::string> held = browser::held_tabs_of(browser_.state, agent);
  const std::set<std::string, std::less<>> held_set(held.begin(), held.end());
  std::vector<tools::TabInfo> out;
  for (auto& t : browser::agent_tabs_with_titles(browser_, agent)) {
    // Looked up before the next line moves the id out of t.
    const bool is_held = held_set.contains(t.id);
    out.push_back(tools::TabInfo{std::move(t.id), std::move(t.host), std::move(t.title), t.active, is_held});
  }
  return out;
}

tools::OpResult<std::string> AppOps::open_or_navigate(std::string_view agent, std::optional<std::string_view> tab,
                                                      std::string_view url, bool new_tab) {
  // the background view an agent's tools open is unloaded once idle
  browser::ensure_agent_idle_sweeper(browser_);
  return ops::open_or_navigate(browser_, agent, tab, url, new_tab);
}

// Polls about every 100 ms. A timeout of 250 ms gives checks near 0, 100, 200 and 250 ms, and a
// timeout of 0 still checks once, so a page already loaded is reported as such.
tools::LoadWait AppOps::wait_loaded(std::string_view agent, std::string_view tab, std::uint64_t timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::optional<LoadFlags> flags = load_flags(browser_, agent, tab);
    const bool passed = Clock::now() >= deadline;
    // Tested before the deadline, so a page found loaded on the last check still counts as loaded.
    if (flags && flags->committed && !flags->loading) return tools::LoadWait::Loaded;
    if (passed) {
      // A committed page that is still loading gives StillLoading; no commit, or no view at all,
      // gives NotLoaded.
      return flags && flags->committed ? tools::LoadWait::StillLoading : tools::LoadWait::NotLoaded;
    }
    // The sleep is cut short at the deadline, so the last check is not put off by a full interval.
    std::this_thread::sleep_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
  }
}

// The view's own title wins over the synced one, even when it is empty, as it is just after a
// navigation. A parked tab gets its synced title, and an unknown one an empty string.
std::string AppOps::title(std::string_view agent, std::string_view tab) {
  browser::BrowserState& s = browser_.state;
  {
    std::lock_guard lock(s.live_mutex);
    if (s.live && is_tab(*s.live, agent, tab)) return s.live->title;
  }
  {
    std::lock_guard lock(s.background_mutex);
    if (s.background && is_tab(*s.background, agent, tab)) return s.background->title;
  }
  if (auto entry = synced_entry(browser_, agent, tab)) return entry->title;
  return "";
}

// Reads only the synced list; a tab missing from it gives "-".
std::string AppOps::host(std::string_view agent, std::string_view tab) {
  if (auto entry = synced_entry(browser_, agent, tab)) return entry->host;
  return "-";
}

tools::OpResult<> AppOps::hold(std::string_view agent, std::string_view tab) {
  browser::ensure_agent_idle_sweeper(browser_);
  return hold_unless_taken(browser_, agent, tab);
}

// Without a tab id it picks the agent's live view, then its background view; with neither there is
// nothing to release and the result is empty. A given id is used as it stands, with no check
// against the synced tabs.
std::optional<tools::Released> AppOps::release_tab(std::string_view agent, std::optional<std::string> tab,
                                                   std::optional<std::string> message) {
  browser::BrowserState& s = browser_.state;
  if (!tab) {
    {
      std::lock_guard lock(s.live_mutex);
      if (s.live && s.live->agent_id == agent) tab = s.live->tab_id;
    }
    if (!tab) {
      std::lock_guard lock(s.background_mutex);
      if (s.background && s.background->agent_id == agent) tab = s.background->tab_id;
    }
    if (!tab) return std::nullopt;
  }
  // Only a view into message, which stays alive until the function returns.
  std::optional<std::string_view> note;
  if (message) note = *message;
  // The shield is closed and the release logged only if this call really released a hold. The hold
  // state is sent out either way, and the result tells the caller which case it was.
  const bool released = browser::release_hold(s, agent, *tab, note, browser_now(browser_));
  if (released) {
    browser::close_shield(browser_, agent, *tab);
    applog::info("browser.hold", fmt::format("agent={} tab={} outcome=released reason=explicit", agent, *tab));
  }
  browser::emit_hold(browser_, agent, *tab, false, note);
  return tools::Released{*tab, released};
}

bool AppOps::taken_over(std::string_view agent, std::string_view tab) {
  return browser::taken_over(browser_.state, agent, tab);
}

tools::OpResult<tools::Screenshot> AppOps::screenshot(std::string_view agent, std::string_view tab,
                                                      std::uint32_t width) {
  return capture_screenshot(browser_, agent, tab, width);
}

// ---- page calls ---------------------------------------------------------------------

tools::OpResult<json::Object> AppOps::page_call(std::string_view agent, std::string_view tab,
                                                std::string_view operation, json::Object args) {
  // The ops:: prefix is needed: the bare name would find this member instead of the namespace's
  // function. The same holds for the other page calls below.
  return ops::page_call(page_, agent, tab, operation, args);
}

bool AppOps::text_present(std::string_view agent, std::string_view tab, std::string_view text) {
  return ops::text_present(page_, agent, tab, text);
}

bool AppOps::selector_present(std::string_view agent, std::string_view tab, std::string_view selector) {
  return ops::selector_present(page_, agent, tab, selector);
}

tools::OpResult<tools::Evaluated> AppOps::evaluate(std::string_view agent, std::string_view tab,
                                                   std::string_view expression) {
  auto page = ops::evaluate(page_, agent, tab, expression);
  // The error is passed on as it is; on success the text is moved out of the page's result along
  // with its truncated flag.
  if (!page) return std::unexpected(page.error());
  return tools::Evaluated{std::move(page->text), page->truncated};
}

tools::OpResult<std::string> AppOps::console(std::string_view agent, std::string_view tab,
                                             std::optional<std::string> level, std::optional<std::string> pattern,
                                             bool since_last_call) {
  // page_ was built with the run's log cursors, so they are shared by calls through this object
  // and not created per call.
  return ops::console(page_, agent, tab, std::move(level), std::move(pattern), since_last_call);
}

tools::OpResult<std::string> AppOps::network(std::string_view agent, std::string_view tab,
                                             std::optional<std::string> status,
                                             std::optional<std::string> host_pattern, bool since_last_call) {
  return ops::network(page_, agent, tab, std::move(status), std::move(host_pattern), since_last_call);
}

}  // namespace browser_mcp::ops
