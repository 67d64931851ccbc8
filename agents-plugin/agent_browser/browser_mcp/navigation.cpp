/*
 * Turns an agent's navigate call into a tab with a view on the wanted page. open_or_navigate
 * settles the tab and checks the URL, then looks for the tab's view as live, background and
 * parked, in that order, and falls back to open_for_agent. The view_ops lock covers that search
 * and the change that follows, while the records have mutexes of their own that are held just for
 * short reads and writes. view_ops is released before hold_unless_taken, which takes it itself. A
 * successful call ends by stamping the gesture time on the tab's view.
 */
#include "agents-plugin/agent_browser/browser_mcp/navigation.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/profiles.hpp"
#include "agents-plugin/agent_browser/browser/handlers.hpp"
#include "agents-plugin/agent_browser/browser/hold.hpp"
#include "agents-plugin/agent_browser/browser_mcp/ops.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace browser_mcp::ops {
namespace {

using browser::Clock;
using browser::ViewRecord;

using browser::kDefaultProfileId;

// The clock can be one supplied by the services, so a start later than now gives 0 instead of a
// negative time.
long long took_ms(browser::Browser& b, Clock::time_point start) {
  const Clock::time_point now = browser_now(b);
  if (now < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// The host for the open's log line: "unknown" for a URL without one.
std::string url_log_host(const browser::Url& url) {
  // This has to come before the host test: about:blank has no host and would otherwise be logged
  // as "unknown".
  if (url.text == "about:blank") return "blank";
  return url.host.empty() ? std::string("unknown") : url.host;
}

// The chosen tab id, or "Unknown tab".
std::expected<std::string, std::string> choose(browser::Browser& b, std::string_view agent,
                                               std::optional<std::string_view> tab, bool new_tab) {
  // A given tab id must be one of the agent's synced tabs even when a new tab is wanted. With tab
  // "t1" and new_tab true, t1 is checked first and a fresh id is returned; with new_tab false, t1
  // itself is returned.
  std::vector<browser::McpTab> synced = browser::agent_tabs(b, agent);
  if (tab) {
    if (std::ranges::none_of(synced, [&](const browser::McpTab& t) { return t.id == *tab; })) {
      return std::unexpected(std::string("Unknown tab"));
    }
    return new_tab ? browser::new_tab_id() : std::string(*tab);
  }
  // Without a tab id the first active synced tab is used; an agent with none active gets a new id.
  if (!new_tab) {
    for (const auto& t : synced) {
      if (t.active) return t.id;
    }
  }
  return browser::new_tab_id();
}

// Stamps just the first record visited for the tab; the flag turns later visits into no-ops, as
// the loop itself cannot be stopped from the callback.
void stamp_gesture(browser::Browser& b, std::string_view agent, std::string_view tab) {
  const Clock::time_point now = browser_now(b);
  bool done = false;
  browser::for_each_view_of(b.state, agent, tab, [&](ViewRecord& r) {
    if (done) return;
    r.gesture_at = now;
    done = true;
  });
}

}  // namespace

// The project comes from the agent_project service if that yields one, else from the last sync. An
// unknown project, a missing agent_profiles service or an agent not found in the project all end
// in the default profile.
std::string agent_profile(browser::Browser& b, std::string_view agent) {
  std::optional<std::string> project;
  if (b.services.agent_project) project = b.services.agent_project(agent);
  if (!project) {
    // the project the web interface last synced the agent's tabs with
    std::lock_guard lock(b.tab_projects_mutex);
    if (auto it = b.tab_projects.find(agent); it != b.tab_projects.end()) project = it->second;
  }
  // The mutex on tab_projects is already released here, so the profile lookup runs without it.
  if (!project || !b.services.agent_profiles) return std::string(kDefaultProfileId);
  const browser::AgentProfiles found = b.services.agent_profiles(*project, agent);
  if (!found.agent_found) return std::string(kDefaultProfileId);
  return browser::effective_profile(found);
}

// Nothing is recorded until the host has created the view, so a refusal or failure leaves the
// opened marks and the background view as they were. Each outcome logs one line with the time
// since start.
std::expected<void, std::string> open_for_agent(browser::Browser& b, std::string_view agent, std::string_view tab,
                                                std::string_view profile, const browser::Url& url,
                                                Clock::time_point start) {
  browser::BrowserState& s = b.state;
  browser::WebviewHost& host = *b.services.host;
  const std::string host_text = url_log_host(url);
  auto refuse = [&](std::string_view reason) {
    applog::info("browser.open", fmt::format("agent={} tab={} host={} outcome=refused reason={} took_ms={}", agent,
                                             tab, host_text, reason, took_ms(b, start)));
    return std::unexpected(std::string(reason));
  };
  // A profile other than the default needs separate stores; where the services lack them the open
  // is refused, not moved to the default profile.
  if (profile != kDefaultProfileId && !b.services.stores_isolated) return refuse("profilesUnsupported");
  if (browser::profile_blocked(s, profile)) return refuse("profileUnknown");
  if (!host.has_main_window()) {
    applog::info("browser.open", fmt::format("agent={} tab={} host={} outcome=failed reason=noMainWindow took_ms={}",
                                             agent, tab, host_text, took_ms(b, start)));
    return std::unexpected(std::string("noMainWindow"));
  }

  const std::string label = browser::view_label(agent, tab);
  // The same tokens go into the view's setup and later into its record, so they may be moved away
  // only after the setup is built.
  browser::ViewTokens tokens = browser::new_view_tokens();
  const browser::ViewSetup setup = browser::tab_view_setup(
      b, agent, tab, profile, url.text, tokens,
      b.services.handlers ? b.services.handlers() : browser::tool_view_handlers(b, std::string(agent)),
      browser::Rect{});
  if (auto made = host.create(setup); !made) {
    applog::info("browser.open",
                 fmt::format("agent={} tab={} host={} outcome=failed reason=createFailed took_ms={} err={}", agent, tab,
                             host_text, took_ms(b, start), browser::debug_text(made.error())));
    return std::unexpected(std::string("createFailed"));
  }
  // The view is hidden as soon as it exists, before it is recorded as the background view.
  host.hide(label);
  // The result only chooses the logged word, "reopened" or "opened".
  const bool reopened = browser::mark_opened(s, agent, tab);

  browser::set_background_view(b, browser::new_tab_record(agent, tab, profile, url.text, std::move(tokens)));
  applog::info("browser.open", fmt::format("agent={} tab={} host={} outcome={} took_ms={}", agent, tab, host_text,
                                           reopened ? "reopened" : "opened", took_ms(b, start)));
  return {};
}

std::expected<std::string, std::string> open_or_navigate(browser::Browser& b, std::string_view agent,
                                                         std::optional<std::string_view> tab_arg,
                                                         std::string_view url_text, bool new_tab) {
  auto chosen = choose(b, agent, tab_arg, new_tab);
  if (!chosen) return std::unexpected(chosen.error());
  const std::string tab = std::move(*chosen);

  // Text that does not parse gets the same refusal as a wrong scheme. about:blank is refused here
  // too, although open_for_agent accepts it from other callers.
  std::optional<browser::Url> url = browser::parse_url(url_text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    return std::unexpected(std::string("Refused: only http and https URLs"));
  }
  // Comes after the URL check, so a refused URL does not touch the synced list.
  browser::note_active_tab(b, agent, tab, url_text);
  if (!browser::agent_known(b, agent)) return std::unexpected(std::string("Unknown tab"));

  browser::BrowserState& s = b.state;
  browser::WebviewHost& host = *b.services.host;
  std::unique_lock ops(s.view_ops);
  // Read once the lock is held, so the logged took_ms leaves out the time spent waiting for it.
  const Clock::time_point start = browser_now(b);
  const std::string label = browser::view_label(agent, tab);
  const std::string& wanted = url->text;

  // The URL is copied out under live_mutex, so the takeover check, the hold and the navigation run
  // without that mutex.
  std::optional<std::string> live_url;
  {
    std::lock_guard lock(s.live_mutex);
    if (s.live && is_tab(*s.live, agent, tab)) live_url = s.live->history.current;
  }
  if (live_url) {
    if (browser::taken_over(s, agent, tab)) return std::unexpected(std::string("Tab taken over by the user"));
    browser::hold_tab(b, agent, tab);
    // A tab already at the wanted URL is not reloaded; it is just held and stamped.
    if (*live_url != wanted) {
      {
        // committed is cleared before navigate is called, so a load wait does not take the old
        // page's commit for the new one, and a commit arriving after the call is not wiped here.
        std::lock_guard lock(s.live_mutex);
        if (s.live && is_tab(*s.live, agent, tab)) s.live->committed = false;
      }
      if (host.exists(label)) (void)host.navigate(label, wanted);
      std::optional<browser::ViewSnapshot> state;
      {
        std::lock_guard lock(s.live_mutex);
        // live_mutex was released in between, so the record is checked again before it is changed.
        if (s.live && is_tab(*s.live, agent, tab)) {
          s.live->title.clear();
          state = browser::loading_snapshot(*s.live, wanted);
        }
      }
      // Sent from a copy, after live_mutex is released.
      if (state) browser::emit_state(b, *state);
    }
    ops.unlock();
    applog::info("browser.open", fmt::format("agent={} tab={} host={} outcome=reopened took_ms={}", agent, tab,
                                             url_log_host(*url), took_ms(b, start)));
    stamp_gesture(b, agent, tab);
    return tab;
  }

  std::optional<std::string> background_url;
  {
    std::lock_guard lock(s.background_mutex);
    if (s.background && is_tab(*s.background, agent, tab)) background_url = s.background->history.current;
  }
  if (background_url) {
    if (browser::taken_over(s, agent, tab)) return std::unexpected(std::string("Tab taken over by the user"));
    browser::hold_tab(b, agent, tab);
    if (*background_url != wanted) {
      if (host.exists(label)) (void)host.navigate(label, wanted);
      std::optional<browser::ViewSnapshot> state;
      {
        std::lock_guard lock(s.background_mutex);
        if (s.background && is_tab(*s.background, agent, tab)) {
          s.background->loading = true;
          s.background->committed = false;
          s.background->title.clear();
          state = browser::view_snapshot(*s.background);
        }
      }
      // The snapshot was taken under background_mutex and is sent after its release; it is empty
      // if the background view is no longer this tab's.
      if (state) browser::emit_state(b, *state);
    }
    ops.unlock();
    stamp_gesture(b, agent, tab);
    return tab;
  }

  const std::string profile = agent_profile(b, agent);
  if (auto parked = browser::take_parked(s, agent, tab)) {
    // A parked view is reused only if both page and profile match. One parked on page A when page
    // B is asked for, or under a profile the agent has since left, is retired and a new view is
    // opened.
    if (parked->history.current == wanted && parked->profile_id == profile) {
      browser::set_background_view(b, std::move(*parked));
      ops.unlock();
      if (auto held = hold_unless_taken(b, agent, tab); !held) return std::unexpected(held.error());
      stamp_gesture(b, agent, tab);
      return tab;
    }
    // The new view gets the same label, being built from the same agent and tab, so the old one is
    // retired first.
    browser::retire_view(b, std::move(*parked), true, false);
  }
  if (auto opened = open_for_agent(b, agent, tab, profile, *url, start); !opened) return std::unexpected(opened.error());
  ops.unlock();
  // The user may have taken the tab over by now; the call then fails although the view has been
  // opened.
  if (auto held = hold_unless_taken(b, agent, tab); !held) return std::unexpected(held.error());
  stamp_gesture(b, agent, tab);
  return tab;
}

}  // namespace browser_mcp::ops
