// The synced tab lists and their snapshot.
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"

namespace browser {
namespace {

using browser_test::Rig;

// Drives the tab list through its public calls on a Rig: sync, read back, then snapshot as JSON.
// The first case gives the list, the views and the remembered URL different values for the same
// tabs, so the JSON shows which source wins for each field. The second covers an unknown agent and
// a known one that never synced.
TEST(BrowserTabs, SyncStoresTheListWithHostsAndTheSnapshotShowsLiveTitlesAndRememberedUrls) {
  Rig rig;
  ASSERT_TRUE(browser_tabs_sync(rig.b(), "a1", "p1",
                                {{"t1", "https://Docs.Example:8443/a", "Synced one", true},
                                 {"t2", "about:blank", "Blank", false},
                                 {"t3", "not a url", "Three", false}}));
  const auto tabs = agent_tabs(rig.b(), "a1");
  ASSERT_EQ(tabs.size(), 3u);
  // The host is in lower case and without the port, while the URL is stored exactly as it was
  // sent.
  EXPECT_EQ(tabs[0], (McpTab{"t1", "https://Docs.Example:8443/a", "docs.example", "Synced one", true}));
  EXPECT_EQ(tabs[1].host, "");
  EXPECT_EQ(tabs[2].host, "");
  EXPECT_EQ(rig.b().tab_projects.at("a1"), "p1");

  ASSERT_TRUE(rig.open("a1", "t1", "https://other.example/"));
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    // The title and the held flag are set straight on the live record, in place of a page that
    // would report them.
    rig.b().state.live->title = "Live title";
  }
  browser_view_set(rig.b().state, "browser-a1-t1", "https://other.example/now");
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    rig.b().state.live->held = true;
  }
  ViewRecord parked;
  parked.agent_id = "a1";
  parked.tab_id = "t2";
  parked.title = "Parked title";
  parked.held = true;
  rig.b().state.parked.push_back({parked, true});
  ViewRecord again = parked;
  again.tab_id = "t1";
  rig.b().state.parked.push_back({again, false});  // the same tab held in two places

  auto snapshot = browser_tabs_snapshot(rig.b(), "a1");
  ASSERT_TRUE(snapshot);
  // t1 takes the live title and the remembered URL. t2 keeps "Blank" although its parked record
  // has a title, because titles are looked up only in the live and background views. t1 is held in
  // both the live and a parked view but is listed once.
  EXPECT_EQ(tabs_snapshot_json(*snapshot),
            R"({"tabs":[{"id":"t1","url":"https://other.example/now","title":"Live title","active":true},)"
            R"({"id":"t2","url":"about:blank","title":"Blank","active":false},)"
            R"({"id":"t3","url":"not a url","title":"Three","active":false}],"held":["t1","t2"]})");

  // Held tabs come from the view records and not from the synced list, so emptying the list leaves
  // them in place.
  ASSERT_TRUE(browser_tabs_sync(rig.b(), "a1", "p1", {}));
  EXPECT_EQ(tabs_snapshot_json(*browser_tabs_snapshot(rig.b(), "a1")), R"({"tabs":[],"held":["t1","t2"]})");
}

TEST(BrowserTabs, UnknownAgentsAreRefusedAndNothingIsStored) {
  Rig rig;
  ASSERT_TRUE(browser_tabs_sync(rig.b(), "a1", "p1", {{"t1", "https://x.example/", "X", true}}));
  auto synced = browser_tabs_sync(rig.b(), "nobody", "p1", {{"t1", "https://x.example/", "X", true}});
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), "unknownAgent");
  auto snapshot = browser_tabs_snapshot(rig.b(), "nobody");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), "unknownAgent");
  EXPECT_FALSE(rig.b().synced_tabs.contains("nobody"));
  // a2 exists in the Rig's workspace but has not synced, which gives an empty list and not an
  // error.
  EXPECT_TRUE(agent_tabs(rig.b(), "a2").empty());
  EXPECT_TRUE(agent_tabs_with_titles(rig.b(), "a2").empty());
}

}  // namespace
}  // namespace browser
