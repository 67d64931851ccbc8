// The agents' tab lists as the web interface syncs them, and the snapshot
// it reads back with the views' live titles and URLs and the held tabs.
#include <algorithm>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace browser {

namespace {

// Keeps a copy of each agent's tab list as the web interface sends it, and answers reads by laying
// over it what the views know. A sync replaces the stored list whole; a snapshot copies it, takes
// titles from the live or background view and URLs from those remembered by view label, then adds
// the held tabs. note_active_tab edits the stored list between syncs. No mutex is taken here while
// another is held, so a snapshot is put together from several moments and not from one.
std::optional<std::string> live_title(Browser& browser, std::string_view agent_id, std::string_view tab_id) {
  BrowserState& s = browser.state;
  {
    std::lock_guard lock(s.live_mutex);
    if (s.live && s.live->agent_id == agent_id && s.live->tab_id == tab_id) return s.live->title;
  }
  std::lock_guard lock(s.background_mutex);
  if (s.background && s.background->agent_id == agent_id && s.background->tab_id == tab_id) {
    return s.background->title;
  }
  return std::nullopt;
}

}  // namespace

// Gives an empty string when the URL does not parse, so callers store "" as the host and need no
// error path.
std::string url_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return {};
  return parsed->host;
}

// With no callback set this answers false, and syncs and snapshots are then refused for every
// agent.
bool agent_known(Browser& browser, std::string_view agent_id) {
  return browser.services.agent_known && browser.services.agent_known(agent_id);
}

// Returns a copy, so the caller can change or move from it after the lock is gone. An agent that
// never synced gives the same empty list as one with no tabs.
std::vector<McpTab> agent_tabs(Browser& browser, std::string_view agent_id) {
  std::lock_guard lock(browser.tabs_mutex);
  auto it = browser.synced_tabs.find(agent_id);
  if (it == browser.synced_tabs.end()) return {};
  return it->second;
}

std::vector<McpTab> agent_tabs_with_titles(Browser& browser, std::string_view agent_id) {
  std::vector<McpTab> tabs = agent_tabs(browser, agent_id);
  for (auto& tab : tabs) {
    if (auto title = live_title(browser, agent_id, tab.id)) tab.title = std::move(*title);
  }
  return tabs;
}

std::expected<void, std::string> browser_tabs_sync(Browser& browser, std::string_view agent_id,
                                                   std::string_view project_id, const std::vector<TabInput>& tabs) {
  if (!agent_known(browser, agent_id)) return std::unexpected("unknownAgent");
  std::vector<McpTab> list;
  list.reserve(tabs.size());
  // The list is built, URL parsing included, before the lock is taken, so other readers wait only
  // for the swap.
  for (const auto& t : tabs) list.push_back(McpTab{t.id, t.url, url_host(t.url), t.title, t.active});
  {
    std::lock_guard lock(browser.tabs_mutex);
    // The old list is dropped, not merged: a tab missing from the new list is gone, and an empty
    // list leaves an entry with no tabs.
    browser.synced_tabs.insert_or_assign(std::string(agent_id), std::move(list));
  }
  std::lock_guard lock(browser.tab_projects_mutex);
  browser.tab_projects.insert_or_assign(std::string(agent_id), std::string(project_id));
  return {};
}

std::expected<TabsSnapshot, std::string> browser_tabs_snapshot(Browser& browser, std::string_view agent_id) {
  if (!agent_known(browser, agent_id)) return std::unexpected("unknownAgent");
  TabsSnapshot out;
  for (auto& tab : agent_tabs_with_titles(browser, agent_id)) {
    std::string url = std::move(tab.url);
    // The label must be made before tab.id is moved into the output below. With a remembered URL
    // the synced one is ignored.
    if (auto remembered = browser_view_lookup(browser.state, view_label(agent_id, tab.id)); remembered) {
      url = *remembered;
    }
    out.tabs.push_back(TabInput{std::move(tab.id), std::move(url), std::move(tab.title), tab.active});
  }
  out.held = held_tabs_of(browser.state, agent_id);
  // One tab can be held in more than one view, and unique drops only neighbours, so the sort has
  // to come first: t1, t2, t1 becomes t1, t1, t2 and then t1, t2.
  std::sort(out.held.begin(), out.held.end());
  out.held.erase(std::unique(out.held.begin(), out.held.end()), out.held.end());
  applog::debug("browser.tabs_snapshot",
                fmt::format("agent={} tabs={} held={}", agent_id, out.tabs.size(), out.held.size()));
  return out;
}

void note_active_tab(Browser& browser, std::string_view agent_id, const std::string& tab_id, std::string_view url) {
  const std::string host = url_host(url);
  std::lock_guard lock(browser.tabs_mutex);
  // Indexing creates the list for an agent that has none yet, so a tab can be noted before the
  // first sync.
  auto& list = browser.synced_tabs[std::string(agent_id)];
  bool found = false;
  for (auto& t : list) {
    // Rewriting the flag on every entry leaves only the noted tab active.
    t.active = t.id == tab_id;
    if (t.id == tab_id) {
      found = true;
      t.url = std::string(url);
      t.host = host;
      // The stored title described the previous page, so it is emptied until a sync or a view
      // supplies a new one.
      t.title.clear();
    }
  }
  if (!found) list.push_back(McpTab{tab_id, std::string(url), host, "", true});
}

std::string tabs_snapshot_json(const TabsSnapshot& snapshot) {
  boost::json::array tabs;
  for (const auto& t : snapshot.tabs) {
    // Boost.JSON keeps keys in insertion order, so the order of these assignments is the order in
    // the text.
    boost::json::object o;
    o["id"] = t.id;
    o["url"] = t.url;
    o["title"] = t.title;
    o["active"] = t.active;
    tabs.push_back(std::move(o));
  }
  boost::json::array held;
  for (const auto& h : snapshot.held) held.push_back(boost::json::string(h));
  boost::json::object out;
  out["tabs"] = std::move(tabs);
  out["held"] = std::move(held);
  return boost::json::serialize(out);
}

}  // namespace browser
