/*
 * Exercises the operations behind an agent's browser tools against a test rig whose host records
 * its calls and hands back prepared snapshots. Many tests put the browser state together by hand
 * (live view, background view, parked views, taken-over tabs), each part under its own mutex, then
 * call an operation and check its result, the host's calls, the emitted events and the log lines.
 * The operations share that state: a navigation holds its tab and updates the synced list, and
 * later steps in the same test build on this. The order of steps within a test therefore matters,
 * and recorded calls, events and log lines are cleared wherever a count or an absence is to cover
 * the next step alone. The PNG scaling, blank check, size limit and base64 encoding are also
 * tested directly, without a rig.
 */
#include "agents-plugin/agent_browser/browser_mcp/ops.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/hold.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"
#include "agents-plugin/agent_browser/browser_mcp/navigation.hpp"
#include "agents-plugin/agent_browser/browser_mcp/screenshot.hpp"
#include "agents-plugin/history_and_disk/image/fixtures.hpp"
#include "agents-plugin/history_and_disk/image/image.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "testing/process.hpp"

namespace browser_mcp::ops {
namespace {

using browser_test::Rig;
using namespace std::chrono_literals;

// Puts the tabs in the agent's synced list under project p1. ASSERT_TRUE needs a void function
// and, on failure, leaves only this helper, so the calling test still runs on.
void sync(Rig& rig, std::string agent, std::vector<browser::TabInput> tabs) {
  ASSERT_TRUE(browser::browser_tabs_sync(rig.b(), agent, "p1", tabs));
}

// Adds only the state's record of a parked view. The host gets no view for it, so a test that
// wants the view itself reused has to create it in the host as well.
void park(Rig& rig, browser::ViewRecord r) {
  std::lock_guard lock(rig.b().state.parked_mutex);
  rig.b().state.parked.push_back(browser::ParkedView{std::move(r), true});
}

std::vector<browser::McpTab> synced(Rig& rig, std::string_view agent) { return browser::agent_tabs(rig.b(), agent); }

// Members are initialised in the order they are declared, and ops is built from rig and cursors,
// so both must stay above it.
struct OpsTest : ::testing::Test {
  // Several tests count DEBUG lines, such as those for the lease and the sweeper. The switch does
  // not belong to the fixture, so TearDown has to turn it off again for the tests that follow.
  void SetUp() override { enginelog::set_debug_enabled(true); }
  void TearDown() override { enginelog::set_debug_enabled(false); }
  Rig rig;
  LogCursors cursors;
  AppOps ops{rig.b(), cursors};
  testing_support::LogCapture log;
};

TEST_F(OpsTest, LeaseServesWaitingAgentsInTicketOrder) {
  // a4 takes the free lease first, so that the three agents below have to queue behind it.
  auto held = ops.lease("a4");
  EXPECT_TRUE(log.matching("browser.mcp.lease").empty());  // it was free
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::vector<std::future<void>> waiting;
  for (std::string agent : {"a1", "a2", "a3"}) {
    std::uint64_t before;
    {
      // next_ticket is read before the thread starts. Read afterwards, it could already include
      // the new agent's ticket, and the loop below would wait for one more that does not come.
      std::lock_guard lock(rig.b().state.lease_mutex);
      before = rig.b().state.next_ticket;
    }
    // The agent's name is captured by value because the loop variable ends with each round while
    // the thread runs on. The rest is captured by reference and outlives the threads, which are
    // waited for below.
    waiting.push_back(std::async(std::launch::async, [&, agent] {
      auto guard = ops.lease(agent);
      {
        std::lock_guard lock(order_mutex);
        order.push_back(agent);
      }
      EXPECT_TRUE(browser::is_current_agent(rig.b().state, agent));
      // Keeping the lease a little longer gives the agents behind a chance to get in early if the
      // queue let them.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }));
    // the next agent starts only once this one has its ticket
    for (;;) {
      // The lock is taken afresh on each pass and dropped at its end, so the new thread can get
      // the mutex to draw its ticket. With before at 5, the loop ends once next_ticket reads 6.
      std::lock_guard lock(rig.b().state.lease_mutex);
      if (rig.b().state.next_ticket > before) break;
    }
  }
  // Time for a waiting agent to get through while a4 still has the lease; the empty order then
  // shows that none did.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(browser::is_current_agent(rig.b().state, "a4"));
  // Gives a4's lease back, which lets the queue move. The get() calls must come after it, or they
  // would wait for agents that cannot proceed.
  held.reset();
  for (auto& w : waiting) w.get();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "a3"}));
  for (std::string agent : {"a1", "a2", "a3"}) {
    EXPECT_EQ(log.matching("DEBUG browser.mcp.lease agent=" + agent + " waited_ms=").size(), 1u) << agent;
  }
  EXPECT_FALSE(browser::is_current_agent(rig.b().state, "a3"));
  std::lock_guard lock(rig.b().state.lease_mutex);
  // Equal counters mean that each ticket drawn has been served and given back, so the next caller
  // finds the lease free.
  EXPECT_EQ(rig.b().state.now_serving, rig.b().state.next_ticket);
}

TEST_F(OpsTest, EnsureViewAdoptsRebuildsOrRefuses) {
  // parked: the background view, no rebuild
  park(rig, browser_test::record("a1", "t2"));
  // The result is compared with false because an expected holding false and one holding an error
  // are different answers. EXPECT_FALSE on the expected itself would pass only for the error.
  // False means the view was there already, true that it was rebuilt.
  EXPECT_EQ(ops.ensure_view("a1", "t2"), false);
  EXPECT_EQ(rig.background(), "a1/t2");
  EXPECT_TRUE(rig.parked().empty());

  // unloaded, with a remembered https URL: rebuilt hidden in the background
  browser::browser_view_set(rig.b().state, browser::view_label("a1", "t3"), "https://rebuilt.test/page");
  rig.host->clear_calls();
  EXPECT_EQ(ops.ensure_view("a1", "t3"), true);
  EXPECT_EQ(rig.background(), "a1/t3");
  auto view = rig.host->view("browser-a1-t3");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->setup.url, "https://rebuilt.test/page");
  EXPECT_FALSE(view->shown);
  EXPECT_EQ(view->bounds, browser::kBackgroundBounds);
  EXPECT_EQ(log.matching("INFO browser.open agent=a1 tab=t3 host=rebuilt.test outcome=opened took_ms=").size(), 1u);
  // the background one is there already: resized, hidden, not rebuilt
  EXPECT_EQ(ops.ensure_view("a1", "t3"), false);
  EXPECT_EQ(rig.host->creates_of("browser-a1-t3"), 1);

  // a remembered URL of another scheme is no ground to rebuild
  browser::browser_view_set(rig.b().state, browser::view_label("a1", "t4"), "file:///etc/passwd");
  EXPECT_EQ(ops.ensure_view("a1", "t4"), std::unexpected(std::string("Unknown tab")));
  EXPECT_EQ(ops.ensure_view("a1", "never"), std::unexpected(std::string("Unknown tab")));
  // The core function answers with a code of its own, which the operation above turns into the
  // text "Unknown tab". Other codes, like noMainWindow below, come through unchanged.
  EXPECT_EQ(ensure_view_core(rig.b(), "a1", "never"), std::unexpected(std::string("notLiveWebview")));

  // a rebuild without the main window passes the open's code on
  browser::browser_view_set(rig.b().state, browser::view_label("a1", "t5"), "https://x.test/");
  // The URL remembered for t5 is a valid https one, so the rebuild gets as far as the open and
  // fails there.
  rig.host->set_main_window(false);
  EXPECT_EQ(ops.ensure_view("a1", "t5"), std::unexpected(std::string("noMainWindow")));
}

TEST_F(OpsTest, WaitLoadedReadsTheFlagsBeforeTheDeadline) {
  struct Case {
    bool exists, committed, loading;
    tools::LoadWait expect;
  };
  // With a deadline of 0 the flags are still read once. Committed and no longer loading is Loaded,
  // committed but loading is StillLoading, and anything uncommitted is NotLoaded, even while it
  // loads. A missing view counts as NotLoaded too.
  for (const Case& c : {Case{true, true, true, tools::LoadWait::StillLoading},
                        Case{true, false, true, tools::LoadWait::NotLoaded},
                        Case{true, true, false, tools::LoadWait::Loaded},
                        Case{false, false, false, tools::LoadWait::NotLoaded}}) {
    {
      std::lock_guard lock(rig.b().state.background_mutex);
      // Clears the record of the previous round, so that the case without a view really has none.
      rig.b().state.background.reset();
      if (c.exists) {
        auto r = browser_test::record("a1", "t1");
        r.committed = c.committed;
        r.loading = c.loading;
        rig.b().state.background = r;
      }
    }
    EXPECT_EQ(ops.wait_loaded("a1", "t1", 0), c.expect);
  }
  // a load that ends while waiting
  {
    std::lock_guard lock(rig.b().state.background_mutex);
    rig.b().state.background = browser_test::record("a1", "t1");
    rig.b().state.background->committed = true;
    rig.b().state.background->loading = true;
  }
  auto done = std::async(std::launch::async, [&] { return ops.wait_loaded("a1", "t1", 5000); });
  // Lets the wait begin while the view is still loading. The flag then changes under the mutex,
  // and the wait has to notice it well within its 5000 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  {
    std::lock_guard lock(rig.b().state.background_mutex);
    rig.b().state.background->loading = false;
  }
  EXPECT_EQ(done.get(), tools::LoadWait::Loaded);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ops.wait_loaded("a1", "gone", 250), tools::LoadWait::NotLoaded);
  // A tab without a view is waited for until the deadline, since a view could still appear; the
  // answer does not come early.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
}

TEST_F(OpsTest, TabsTitlesHostsAndHeldFromEveryPlace) {
  sync(rig, "a1", {{"t1", "https://one.test/a", "Synced one", true}, {"t2", "https://two.test/", "Synced two", false}});
  ASSERT_TRUE(rig.open("a1", "t1", "https://one.test/a"));
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    // The live title differs from the synced one, so the checks below show which of the two is
    // used.
    rig.b().state.live->title = "Live one";
  }
  auto parked = browser_test::record("a1", "t2");
  parked.held = true;
  parked.title = "Parked two";
  park(rig, parked);
  // For the live tab the view's title wins over the synced one. For the parked tab the synced
  // title is given, not "Parked two", while its held flag does come from the parked record.
  EXPECT_EQ(ops.tabs("a1"), (std::vector<tools::TabInfo>{{"t1", "one.test", "Live one", true, false},
                                                          {"t2", "two.test", "Synced two", false, true}}));
  EXPECT_EQ(ops.title("a1", "t1"), "Live one");
  EXPECT_EQ(ops.title("a1", "t2"), "Synced two");
  EXPECT_EQ(ops.title("a1", "t9"), "");
  // An unknown tab has the host "-" but an empty title.
  EXPECT_EQ(ops.host("a1", "t9"), "-");
  EXPECT_EQ(ops.host("a1", "t2"), "two.test");
  EXPECT_TRUE(ops.tabs("a2").empty());
}

TEST_F(OpsTest, HoldAndReleaseTab) {
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  // nothing of a2's is live or in the background: nothing is resolved, nothing emitted
  rig.take_events();
  // Nullopt means that no tab could be resolved. A tab that was resolved but not held gives its id
  // with false instead, as the next release shows.
  EXPECT_EQ(ops.release_tab("a2", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_TRUE(rig.events_named("browser:hold").empty());

  // not held: (tab, false), still emitted
  EXPECT_EQ(ops.release_tab("a1", std::nullopt, "done"), (tools::Released{"t1", false}));
  ASSERT_EQ(rig.events_named("browser:hold").size(), 1u);
  EXPECT_NE(rig.events_named("browser:hold")[0].find("\"held\":false"), std::string::npos);

  {
    std::lock_guard lock(rig.b().state.taken_over_mutex);
    rig.b().state.taken_over.insert(browser::tab_key("a1", "t1"));
  }
  EXPECT_EQ(ops.hold("a1", "t1"), std::unexpected(std::string("Tab taken over by the user")));
  EXPECT_TRUE(ops.taken_over("a1", "t1"));
  // The refused hold must leave no trace, or the tab would be listed as held while the user has
  // it.
  EXPECT_TRUE(browser::held_tabs_of(rig.b().state, "a1").empty());
  {
    std::lock_guard lock(rig.b().state.taken_over_mutex);
    rig.b().state.taken_over.clear();
  }
  EXPECT_TRUE(ops.hold("a1", "t1"));
  EXPECT_EQ(browser::held_tabs_of(rig.b().state, "a1"), std::vector<std::string>{"t1"});
  rig.take_events();
  EXPECT_EQ(ops.release_tab("a1", "t1", std::nullopt), (tools::Released{"t1", true}));
  EXPECT_TRUE(browser::held_tabs_of(rig.b().state, "a1").empty());
  // The log has not been cleared in this test, so a count of 1 also says that the earlier release
  // of the unheld tab wrote no such line.
  EXPECT_EQ(log.matching("browser.hold agent=a1 tab=t1 outcome=released reason=explicit").size(), 1u);
  EXPECT_EQ(rig.events_named("browser:hold").size(), 1u);
}

// The idle sweeper starts with the agent's first tool operation: the
// background tab a navigation opened and the agent released goes once idle.
TEST_F(OpsTest, TheToolsStartTheIdleSweeperThatUnloadsAnIdleBackgroundTab) {
  // The clock is an atomic count because the sweeper reads it while this test moves it forward.
  std::atomic<browser::Clock::rep> ticks{rig.now.time_since_epoch().count()};
  auto now = [&] { return browser::Clock::time_point(browser::Clock::duration(ticks.load())); };
  // The clock and the short period are set before the first operation, since that is what starts
  // the sweeper. Sweeps come every 20 ms of real time, but idleness is measured on the test's
  // clock.
  rig.b().services.now = now;
  rig.b().sweep_period = std::chrono::milliseconds(20);
  auto tab = ops.open_or_navigate("a1", std::nullopt, "https://example.com/", false);
  ASSERT_TRUE(tab) << tab.error();
  ASSERT_EQ(rig.background(), "a1/" + *tab);
  EXPECT_EQ(log.matching("DEBUG browser.agent_idle_sweeper outcome=started").size(), 1u);
  // The navigation left the tab held, so it is released first; only then does its idle time lead
  // to an unload.
  ASSERT_TRUE(ops.release_tab("a1", *tab, std::nullopt));
  // a minute on the dot is kept; past it the next sweep unloads
  ticks += std::chrono::duration_cast<browser::Clock::duration>(std::chrono::seconds(60)).count();
  // Waiting for the line with since_ms=60000 proves that a sweep has looked at the tab at exactly
  // one minute. Without it, the check that the tab is still there could pass before any sweep ran.
  ASSERT_TRUE(testing_support::eventually([&] { return !log.matching("since_ms=60000").empty(); }, 5s));
  EXPECT_EQ(rig.background(), "a1/" + *tab);
  // One millisecond more makes 60001 ms, which is past the limit of 60000.
  ticks += std::chrono::duration_cast<browser::Clock::duration>(std::chrono::milliseconds(1)).count();
  ASSERT_TRUE(testing_support::eventually(
      [&] { return !log.matching(fmt::format("INFO browser.unload agent=a1 reason=agentIdle")).empty(); }, 5s));
  EXPECT_EQ(rig.background(), std::nullopt);
  (void)ops.ensure_view("a1", *tab);
  EXPECT_EQ(log.matching("outcome=started").size(), 1u) << "once per browser";
}

TEST_F(OpsTest, NavigateChoosesTabsAndKeepsTheSyncedList) {
  // The shape of an id made for a new tab: 32 lowercase hex digits.
  const std::regex minted("[0-9a-f]{32}");
  // no tab, nothing synced: a new tab, appended active, opened hidden in the background
  auto tab = ops.open_or_navigate("a1", std::nullopt, "https://Example.com/x", false);
  ASSERT_TRUE(tab) << tab.error();
  EXPECT_TRUE(std::regex_match(*tab, minted));
  // The synced list keeps the URL as the agent wrote it, capitals included, while the host beside
  // it is in lower case. The view below is opened with the normalised URL.
  EXPECT_EQ(synced(rig, "a1"), (std::vector<browser::McpTab>{{*tab, "https://Example.com/x", "example.com", "", true}}));
  EXPECT_EQ(rig.background(), "a1/" + *tab);
  auto view = rig.host->view("browser-a1-" + *tab);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->setup.url, "https://example.com/x");
  EXPECT_FALSE(view->shown);
  // Opening a tab also holds it for the agent, without a separate call to hold.
  EXPECT_EQ(browser::held_tabs_of(rig.b().state, "a1"), std::vector<std::string>{*tab});
  EXPECT_EQ(log.matching("outcome=opened").size(), 1u);

  // the same tab again, another URL: navigated in the background
  rig.host->clear_calls();
  EXPECT_EQ(ops.open_or_navigate("a1", *tab, "https://example.com/y", false), *tab);
  const auto calls = rig.host->calls();
  EXPECT_NE(std::ranges::find(calls, "navigate browser-a1-" + *tab + " https://example.com/y"), calls.end());

  // a given tab with new_tab: a new one, the given one loses active
  auto second = ops.open_or_navigate("a1", *tab, "https://b.test/", true);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *tab);
  auto list = synced(rig, "a1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].active);
  EXPECT_TRUE(list[1].active);

  // synced tabs with none active: minted
  sync(rig, "a2", {{"s1", "https://s.test/", "", false}});
  // A synced tab that is not active is not picked up, even though its URL is the very one asked
  // for.
  auto third = ops.open_or_navigate("a2", std::nullopt, "https://s.test/", false);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, "s1");

  for (std::string_view url : {"about:blank", "file:///tmp/x", "data:text/html,hi", "javascript:1", "nonsense"}) {
    EXPECT_EQ(ops.open_or_navigate("a1", std::nullopt, url, false),
              std::unexpected(std::string("Refused: only http and https URLs")))
        << url;
  }
  EXPECT_EQ(ops.open_or_navigate("a1", "zz", "https://b.test/", false), std::unexpected(std::string("Unknown tab")));

  // an agent no project contains: refused, the synced list keeps the entry
  EXPECT_EQ(ops.open_or_navigate("ghost", std::nullopt, "https://g.test/", false),
            std::unexpected(std::string("Unknown tab")));
  // The entry is appended before the open is tried and is not taken back when the open is refused.
  EXPECT_EQ(synced(rig, "ghost").size(), 1u);
}

TEST_F(OpsTest, NavigateTheLiveViewAndReuseOrCloseParkedViews) {
  sync(rig, "a1", {{"t1", "https://example.com/", "", true}});
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  rig.host->clear_calls();
  log.take();
  // the URL it shows already: no navigation, held, "reopened"
  EXPECT_EQ(ops.open_or_navigate("a1", "t1", "https://example.com/", false), "t1");
  // Other host calls are allowed here; only a navigation would load the page again.
  for (const auto& c : rig.host->calls()) EXPECT_FALSE(c.starts_with("navigate")) << c;
  EXPECT_EQ(browser::held_tabs_of(rig.b().state, "a1"), std::vector<std::string>{"t1"});
  EXPECT_EQ(log.matching("browser.open agent=a1 tab=t1 host=example.com outcome=reopened took_ms=").size(), 1u);
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    EXPECT_TRUE(rig.b().state.live->gesture_at);
  }
  // another URL: navigated, loading, not committed
  EXPECT_EQ(ops.open_or_navigate("a1", "t1", "https://example.com/next", false), "t1");
  // The navigation clears the committed flag, so a view that is loading reads as NotLoaded here
  // and not as StillLoading.
  EXPECT_EQ(ops.wait_loaded("a1", "t1", 0), tools::LoadWait::NotLoaded);
  auto states = rig.events_named("browser:state");
  ASSERT_FALSE(states.empty());
  EXPECT_NE(states.back().find("\"url\":\"https://example.com/next\""), std::string::npos);
  EXPECT_NE(states.back().find("\"loading\":true"), std::string::npos);

  // taken over: refused, the live view is not navigated
  {
    std::lock_guard lock(rig.b().state.taken_over_mutex);
    rig.b().state.taken_over.insert(browser::tab_key("a1", "t1"));
  }
  rig.host->clear_calls();
  EXPECT_EQ(ops.open_or_navigate("a1", "t1", "https://example.com/other", false),
            std::unexpected(std::string("Tab taken over by the user")));
  EXPECT_TRUE(rig.host->calls().empty());

  // a parked view with the same URL and profile is reused without a load
  sync(rig, "a2", {{"p", "https://park.test/", "", true}});
  // Everything that reuse depends on is set by hand: the current URL and the profile match the
  // request, and the host really has a view under that label.
  auto r = browser_test::record("a2", "p");
  r.history.current = "https://park.test/";
  r.profile_id = "default";
  r.committed = true;
  browser::ViewSetup setup;
  setup.label = "browser-a2-p";
  setup.url = "https://park.test/";
  ASSERT_TRUE(rig.host->create(setup));
  park(rig, r);
  rig.host->clear_calls();
  EXPECT_EQ(ops.open_or_navigate("a2", "p", "https://park.test/", false), "p");
  EXPECT_EQ(rig.background(), "a2/p");
  // The one creation is the test's own call above, which clear_calls does not take out of this
  // count. A second would mean that the view had been rebuilt.
  EXPECT_EQ(rig.host->creates_of("browser-a2-p"), 1);
  EXPECT_EQ(ops.wait_loaded("a2", "p", 0), tools::LoadWait::Loaded);

  // parked with another URL: closed, a new view, "reopened" (the tab had a view before)
  auto moved = browser_test::record("a2", "q");
  moved.history.current = "https://old.test/";
  moved.profile_id = "default";
  // Marks the tab as having had a view before, which is what makes the outcome below "reopened"
  // and not "opened".
  browser::mark_opened(rig.b().state, "a2", "q");
  sync(rig, "a2", {{"q", "https://old.test/", "", true}});
  park(rig, moved);
  log.take();
  EXPECT_EQ(ops.open_or_navigate("a2", "q", "https://new.test/", false), "q");
  EXPECT_EQ(log.matching("browser.open agent=a2 tab=q host=new.test outcome=reopened").size(), 1u);
  EXPECT_EQ(rig.host->view("browser-a2-q")->setup.url, "https://new.test/");
}

TEST_F(OpsTest, AgentViewsOpenInTheAgentsProfileBeforeAnyTabIsSynced) {
  // a1 names the profile itself, while a2 has none and falls back to the default of project p1.
  // Both must end in the store of "work".
  rig.profiles = {"work"};
  rig.projects["p1"]["a1"] = "work";
  rig.project_defaults["p1"] = "work";
  rig.projects["p1"]["a2"] = std::nullopt;
  // No tab is synced yet that could tell an agent's project, so it has to come from this lookup.
  rig.b().services.agent_project = [](std::string_view agent) -> std::optional<std::string> {
    if (agent == "a1" || agent == "a2") return std::string("p1");
    return std::nullopt;
  };
  for (std::string agent : {"a1", "a2"}) {
    auto tab = ops.open_or_navigate(agent, std::nullopt, "https://example.com/", false);
    ASSERT_TRUE(tab) << tab.error();
    EXPECT_EQ(rig.host->view("browser-" + agent + "-" + *tab)->setup.store.text, browser::profile_store("work").text)
        << agent;
  }
  // a profile being removed is refused
  ASSERT_TRUE(rig.b().state.begin_profile_delete("work"));
  EXPECT_EQ(ops.open_or_navigate("a1", std::nullopt, "https://example.com/", true),
            std::unexpected(std::string("profileUnknown")));
  EXPECT_EQ(log.matching("outcome=refused reason=profileUnknown").size(), 1u);
}

TEST_F(OpsTest, AgentViewsWithoutThePageScriptOnlyForExactlyOne) {
  for (auto [value, scripts] : {std::pair{"1", 0u}, {"true", 1u}, {"1 ", 1u}}) {
    ::setenv("VANTORY_BROWSER_NO_INIT", value, 1);
    // new_tab is true so that each value gets a view of its own, created while that value is set.
    // "1" leaves the script out; "true" and "1 " with its trailing space do not.
    auto tab = ops.open_or_navigate("a1", std::nullopt, "https://example.com/", true);
    ASSERT_TRUE(tab);
    EXPECT_EQ(rig.host->view("browser-a1-" + *tab)->setup.user_scripts.size(), scripts) << value;
  }
  ::unsetenv("VANTORY_BROWSER_NO_INIT");
}

// ---- screenshots ----------------------------------------------------------------

browser::Snapshot snapshot_of(const image::Rgba& img) { return browser::Snapshot{img.width, img.height, img.pixels}; }

TEST(Screenshot, WidthBlankCheckAndSizeLimit) {
  const image::Rgba blocks = image_fixtures::blocks(200, 100);
  auto same = capture_png(snapshot_of(blocks), 1280);
  ASSERT_TRUE(same);
  // A request wider than the picture leaves its size alone; 200 pixels are not stretched to 1280.
  EXPECT_EQ(std::pair(same->width, same->height), std::pair(200u, 100u));
  auto narrow = capture_png(snapshot_of(blocks), 75);
  ASSERT_TRUE(narrow);
  // The height follows the width and is rounded down: 100 * 75 / 200 = 37.5 gives 37.
  EXPECT_EQ(std::pair(narrow->width, narrow->height), std::pair(75u, 37u));
  auto decoded = image::decode_rgba(
      std::span(reinterpret_cast<const std::uint8_t*>(narrow->bytes.data()), narrow->bytes.size()), 1 << 20);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 75u);
  // the narrowest request still gets a picture, one row high at least
  auto one = capture_png(snapshot_of(image_fixtures::blocks(1280, 800)), 1);
  ASSERT_TRUE(one);
  // 800 * 1 / 1280 is below one and would round down to 0 rows, so the height is raised to 1.
  EXPECT_EQ(std::pair(one->width, one->height), std::pair(1u, 1u));

  browser::Snapshot clear{10, 10, std::vector<std::uint8_t>(400, 0)};
  EXPECT_EQ(capture_png(clear, 1280), std::unexpected(std::string("captureFailed")));
  // Each pixel takes four bytes with alpha last, so this is the alpha of pixel 55. A single value
  // that is not zero is enough for the picture not to count as blank.
  clear.rgba[4 * 55 + 3] = 1;  // one pixel barely there
  EXPECT_TRUE(capture_png(clear, 1280));
  EXPECT_EQ(capture_png(browser::Snapshot{10, 10, {}}, 1280), std::unexpected(std::string("captureFailed")));

  // over the limit: halved once; still over: too large
  Png png = *capture_png(snapshot_of(image_fixtures::noise(64, 64)), 1280);
  // The limit is counted in base64 groups of three bytes, the last one rounded up: 100 bytes make
  // (100 + 2) / 3 = 34 groups.
  const std::uint64_t groups = (png.bytes.size() + 2) / 3;
  EXPECT_EQ(within_limit(png, groups)->width, 64u);  // at the limit: as it is
  auto halved = within_limit(png, groups - 1);
  ASSERT_TRUE(halved);
  EXPECT_EQ(std::pair(halved->width, halved->height), std::pair(32u, 32u));
  // Ten groups are 30 bytes, less than a PNG's signature and header chunk take (8 + 25), so
  // halving cannot help.
  EXPECT_EQ(within_limit(png, 10), std::unexpected(std::string("Screenshot too large")));

  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  // Bytes above 0x7f have to be handled as unsigned: ff fe splits into the six-bit values 63, 63
  // and 56, which are "/", "/" and "4", plus one pad.
  EXPECT_EQ(base64("\xff\xfe"), "//4=");
}

TEST_F(OpsTest, ScreenshotOfAViewThatRendersNothingFails) {
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  // A 4 by 4 picture of 64 zero bytes is fully transparent, which the capture treats as a failure.
  rig.host->answer_snapshots(browser::Snapshot{4, 4, std::vector<std::uint8_t>(64, 0)});
  EXPECT_EQ(ops.screenshot("a1", "t1", 1280), std::unexpected(std::string("Screenshot failed")));
  EXPECT_EQ(log.matching("INFO browser.capture agent=a1 tab=t1 outcome=failed layout=hidden took_ms=").size(), 1u);

  rig.host->answer_snapshots(snapshot_of(image_fixtures::blocks(40, 20)));
  auto shot = ops.screenshot("a1", "t1", 20);
  ASSERT_TRUE(shot);
  EXPECT_EQ(std::pair(shot->width, shot->height), std::pair(20u, 10u));
  // These characters are the base64 form of the signature that every PNG begins with.
  EXPECT_TRUE(shot->png_base64.starts_with("iVBORw0KGgo"));
  EXPECT_EQ(log.matching("outcome=ok layout=hidden").size(), 1u);

  // a noisy page whose PNG is over 3 MiB comes back halved
  rig.host->answer_snapshots(snapshot_of(image_fixtures::noise(1280, 800)));
  // Encodes the same picture directly to prove that it is over 3 MiB; otherwise the halved size
  // below would show nothing about the limit.
  auto big = capture_png(snapshot_of(image_fixtures::noise(1280, 800)), 1280);
  ASSERT_TRUE(big);
  ASSERT_GT(big->bytes.size(), 3u * 1048576);
  shot = ops.screenshot("a1", "t1", 1280);
  ASSERT_TRUE(shot);
  EXPECT_EQ(std::pair(shot->width, shot->height), std::pair(640u, 400u));
  // 3 MiB of PNG become 4 MiB of base64, since every three bytes turn into four characters.
  EXPECT_LE(shot->png_base64.size(), 4u * 1048576);

  // no view and nothing to rebuild from: failed before any capture, no line
  log.take();
  EXPECT_EQ(ops.screenshot("a1", "none", 1280), std::unexpected(std::string("Screenshot failed")));
  EXPECT_TRUE(log.matching("browser.capture").empty());
}

TEST_F(OpsTest, ToolCallsOnTheApplicationsOperations) {
  // A taken-over tab, end to end: refused, nothing held, the lease given back.
  sync(rig, "a1", {{"t1", "https://example.com/", "", true}});
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  {
    std::lock_guard lock(rig.b().state.taken_over_mutex);
    rig.b().state.taken_over.insert(browser::tab_key("a1", "t1"));
  }
  std::mutex call_lock_mutex;
  auto lock = std::make_shared<std::mutex>();
  // Hands out the same mutex whatever name is asked for, which is enough here because the calls
  // run one after another.
  tools::CallLocks locks = [&](std::string_view) { return lock; };
  tools::ToolCall call{&ops, "a1", "browser_screenshot", {}, 3};
  tools::ToolResult r = tools::call_tool(locks, call);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(std::get<tools::TextContent>(r.content.at(0)).text, "Tab taken over by the user");
  EXPECT_TRUE(browser::held_tabs_of(rig.b().state, "a1").empty());
  EXPECT_FALSE(browser::is_current_agent(rig.b().state, "a1"));
  // The call named no tab, yet the line does: the active tab was resolved before the refusal.
  EXPECT_EQ(log.matching("browser.mcp.tool agent=a1 tool=browser_screenshot tab=t1 host=example.com outcome=error").size(),
            1u);

  // browser_tabs after a navigation of a new tab
  {
    std::lock_guard l(rig.b().state.taken_over_mutex);
    rig.b().state.taken_over.clear();
  }
  {
    // Nothing in the rig finishes a load by itself, so the flags and the title are set here. The
    // navigation below asks for the URL already shown, so it does not reset them, and the answer
    // can say status=loaded.
    std::lock_guard l(rig.b().state.live_mutex);
    rig.b().state.live->committed = true;
    rig.b().state.live->loading = false;
    rig.b().state.live->title = "Example";
  }
  call = tools::ToolCall{&ops, "a1", "browser_navigate", boost::json::parse(R"({"url":"https://example.com/"})").as_object(), 4};
  r = tools::call_tool(locks, call);
  EXPECT_EQ(std::get<tools::TextContent>(r.content.at(0)).text,
            "Navigated. tab=t1 host=example.com title=\"Example\" status=loaded");
  call = tools::ToolCall{&ops, "a1", "browser_tabs", {}, 5};
  // Held comes from the navigation just before, since the refused screenshot left nothing held.
  EXPECT_EQ(std::get<tools::TextContent>(tools::call_tool(locks, call).content.at(0)).text,
            "[t1] example.com \"Example\" active+held");
}

}  // namespace
}  // namespace browser_mcp::ops
