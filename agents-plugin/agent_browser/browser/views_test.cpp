// The view commands on the live view and its placement.
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"

namespace browser {
namespace {

using browser_test::Rig;

using Views = browser_test::LiveTabTest;

TEST_F(Views, CommandsForATabThatIsNotLiveDoNothing) {
  ASSERT_TRUE(rig.open("a2", "t1", "https://two.example/"));  // a1/t1 is parked now
  rig.host->clear_calls();
  rig.take_events();
  browser_reload(rig.b(), "a1", "t1");
  EXPECT_TRUE(browser_history(rig.b(), "a1", "t1", -1));
  browser_stop(rig.b(), "a1", "t1");
  browser_set_bounds(rig.b(), "a1", {0, 0, 100, 100});
  EXPECT_FALSE(browser_load_state(rig.b(), "a1", "t1")) << "null, not an object of false values";
  EXPECT_TRUE(rig.host->calls().empty());
  EXPECT_TRUE(rig.take_events().empty());
}

TEST_F(Views, HistoryRefusesOtherDeltasAndStepsBothWaysShowingTheDestinationLoading) {
  for (std::int64_t bad : {0, 2, -2}) {
    auto stepped = browser_history(rig.b(), "a1", "t1", bad);
    ASSERT_FALSE(stepped);
    EXPECT_EQ(stepped.error(), "badDelta");
  }
  EXPECT_TRUE(browser_history(rig.b(), "a1", "t1", -1));
  EXPECT_TRUE(rig.host->calls().empty()) << "nothing back: nothing evaluated";
  EXPECT_TRUE(rig.take_events().empty());
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    rig.b().state.live->history.back = {"https://example.com/first"};
    rig.b().state.live->loading = false;
  }
  const NavHistory before = [&] {
    std::lock_guard lock(rig.b().state.live_mutex);
    return rig.b().state.live->history;
  }();
  ASSERT_TRUE(browser_history(rig.b(), "a1", "t1", -1));
  ASSERT_TRUE(browser_history(rig.b(), "a1", "t1", 1));
  EXPECT_EQ(rig.host->calls(), (std::vector<std::string>{"evaluate browser-a1-t1 history.go(-1)",
                                                         "evaluate browser-a1-t1 history.go(1)"}));
  const auto states = rig.events_named("browser:state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], R"({"agentId":"a1","tabId":"t1","url":"https://example.com/first","title":"",)"
                       R"("loading":true,"canGoBack":false,"canGoForward":true})");
  EXPECT_NE(states[1].find(R"("url":"https://example.com/","title":"","loading":true)"), std::string::npos);
  std::lock_guard lock(rig.b().state.live_mutex);
  EXPECT_EQ(rig.b().state.live->history, before);
}

TEST_F(Views, AFailedHistoryScriptIsLoggedAndTheStateStillEmitted) {
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    rig.b().state.live->history.back = {"https://example.com/first"};
  }
  rig.host->fail_evaluations("web process gone");
  testing_support::LogCapture log;
  EXPECT_TRUE(browser_history(rig.b(), "a1", "t1", -1));
  EXPECT_EQ(log.matching("WARN browser.history_failed agent=a1 err=\"web process gone\"").size(), 1u);
  EXPECT_EQ(rig.events_named("browser:state").size(), 1u);
  browser_stop(rig.b(), "a1", "t1");
  EXPECT_EQ(log.matching("WARN browser.stop_failed agent=a1 err=\"web process gone\"").size(), 1u);
}

TEST_F(Views, ReloadShowsTheCurrentPageLoadingAndLeavesItUncommitted) {
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    rig.b().state.live->loading = false;
    rig.b().state.live->committed = true;
  }
  browser_reload(rig.b(), "a1", "t1");
  EXPECT_EQ(rig.host->calls(), std::vector<std::string>{"reload browser-a1-t1"});
  EXPECT_NE(rig.events_named("browser:state").at(0).find(R"("url":"https://example.com/","title":"","loading":true)"),
            std::string::npos);
  auto load = browser_load_state(rig.b(), "a1", "t1");
  ASSERT_TRUE(load);
  EXPECT_FALSE(load->committed);
  EXPECT_TRUE(load->loading);
  browser_stop(rig.b(), "a1", "t1");
  EXPECT_EQ(rig.host->calls().back(), "evaluate browser-a1-t1 window.stop()");
  EXPECT_TRUE(browser_load_state(rig.b(), "a1", "t1")->loading) << "stop leaves the flag to the page's report";
}

TEST_F(Views, BoundsAreRoundedPlacedOnceAndHiddenWhenEmpty) {
  testing_support::LogCapture log;
  browser_set_bounds(rig.b(), "a1", {10.5, -10.5, 640.2, 480.5});
  browser_set_bounds(rig.b(), "a1", {10.5, -10.5, 640.2, 480.5});
  EXPECT_EQ(rig.host->calls(),
            (std::vector<std::string>{"show browser-a1-t1", "bounds browser-a1-t1 11 -11 640 481"}));
  EXPECT_EQ(log.matching("DEBUG browser.bounds agent=a1 width=640 height=481").size(), 1u);
  rig.host->clear_calls();
  browser_set_bounds(rig.b(), "a1", {11, -11, 640, 300});  // only the height changed
  EXPECT_EQ(rig.host->calls(),
            (std::vector<std::string>{"show browser-a1-t1", "bounds browser-a1-t1 11 -11 640 300"}));
  rig.host->clear_calls();
  browser_set_bounds(rig.b(), "a1", {11, -11, 0, 300});
  EXPECT_EQ(rig.host->calls(), std::vector<std::string>{"hide browser-a1-t1"});
  EXPECT_EQ(rig.live(), "a1/t1") << "an empty rectangle keeps the view live, hidden";
  browser_set_bounds(rig.b(), "a2", {0, 0, 100, 100});
  EXPECT_EQ(rig.host->calls().size(), 1u) << "another agent's bounds leave the view alone";
}

TEST_F(Views, ApplyViewBoundsRaisesNegativeSizesToZeroAndKeepsThePosition) {
  apply_view_bounds(*rig.host, "browser-a1-t1", Rect{-10, 20, -5, 7});
  EXPECT_EQ(rig.host->view("browser-a1-t1")->bounds, (Rect{-10, 20, 0, 7}));
}

}  // namespace
}  // namespace browser
