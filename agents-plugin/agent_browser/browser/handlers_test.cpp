// The views' handlers on loads and titles, and the navigation rules they use.
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/handlers.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"

namespace browser {
namespace {

using browser_test::Rig;

TEST(BrowserHandlers, RecordNavigationReplacesOnceThenPushesAndFinishesWhereTheLoadLanded) {
  ViewRecord r = browser_test::record("a1", "t1");
  r.history.replace_next = true;
  ASSERT_TRUE(record_navigation(r, false, "https://example.com/redirected"));
  EXPECT_EQ(r.history, (NavHistory{{}, {}, "https://example.com/redirected", false}));
  EXPECT_TRUE(r.loading);
  EXPECT_TRUE(r.committed);
  record_navigation(r, true, "https://example.com/redirected");
  EXPECT_FALSE(r.loading);
  r.history.forward = {"https://example.com/f"};
  record_navigation(r, false, "https://example.com/redirected");
  EXPECT_EQ(r.history.back.size(), 0u) << "the same URL again changes nothing";
  EXPECT_EQ(r.history.forward.size(), 1u);
  record_navigation(r, false, "https://example.com/next");
  EXPECT_EQ(r.history, (NavHistory{{"https://example.com/redirected"}, {}, "https://example.com/next", false}));
  record_navigation(r, true, "https://example.com/final");
  EXPECT_EQ(r.history.current, "https://example.com/final");
  EXPECT_EQ(r.history.back.size(), 1u);
}

TEST(BrowserHandlers, LoadableUrlsAndFragmentChanges) {
  for (auto url : {"https://x/", "HTTP://x/", "blob:https://x/1", "data:text/html,a", "about:blank", "about:srcdoc"}) {
    EXPECT_TRUE(is_loadable_url(url)) << url;
  }
  for (auto url : {"file:///etc/passwd", "about:config", "javascript:1", "ftp://x/", "nonsense", "about:blank#x"}) {
    EXPECT_FALSE(is_loadable_url(url)) << url;
  }
  EXPECT_TRUE(is_fragment_only_change("https://x/a#1", "https://x/a#2"));
  EXPECT_TRUE(is_fragment_only_change("https://x/a#1", "https://x/a"));
  EXPECT_FALSE(is_fragment_only_change("https://x/a#1", "https://x/a#1"));
  EXPECT_FALSE(is_fragment_only_change("https://x/a#1", "https://x/b#1"));
}

TEST(BrowserHandlers, LoadsAndTitlesUpdateTheRecordWhereverItIsAndEmitItsState) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  ViewHandlers h = view_handlers(rig.b());
  rig.take_events();
  h.load("browser-a1-t1", false, "https://example.com/");
  h.load("browser-a1-t1", true, "https://example.com/");
  h.title("browser-a1-t1", "Example");
  h.load("browser-a1-t1", false, "https://example.com/two");
  const auto states = rig.events_named("browser:state");
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[2], R"({"agentId":"a1","tabId":"t1","url":"https://example.com/","title":"Example",)"
                       R"("loading":false,"canGoBack":false,"canGoForward":false})");
  EXPECT_NE(states[3].find(R"("canGoBack":true)"), std::string::npos);
  EXPECT_EQ(browser_view_lookup(rig.b().state, "browser-a1-t1"), "https://example.com/two");
  EXPECT_EQ(rig.b().state.remembered_titles.at("browser-a1-t1").second, "Example");
  // parked: the record still follows its page
  ASSERT_TRUE(rig.open("a2", "t1", "https://two.example/"));
  rig.take_events();
  h.title("browser-a1-t1", "Parked");
  EXPECT_EQ(rig.events_named("browser:state").size(), 1u);
  {
    std::lock_guard lock(rig.b().state.parked_mutex);
    EXPECT_EQ(rig.b().state.parked.front().record.title, "Parked");
  }
  EXPECT_FALSE(h.navigation("browser-a1-t1", "file:///etc/passwd"));
  EXPECT_TRUE(h.navigation("browser-a1-t1", "https://example.com/three"));
}

}  // namespace
}  // namespace browser
