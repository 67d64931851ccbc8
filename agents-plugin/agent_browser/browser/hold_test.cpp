// Holds, the shield over a held live view, the take-over and the end of a
// turn, on the recording host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/hold.hpp"
#include "agents-plugin/agent_browser/browser/messages.hpp"
#include "agents-plugin/agent_browser/browser/page_script.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"

namespace browser {
namespace {

using browser_test::Rig;
using namespace std::chrono_literals;

// The label follows "browser-shield-{agent}-{tab}" for agent a1 and tab t1, the live tab of these
// tests.
constexpr std::string_view kShield = "browser-shield-a1-t1";

// Copies the nonce out under the live slot's lock. The result is empty both without a live view
// and for a live view that has no shield nonce.
std::optional<std::string> live_shield_nonce(Rig& rig) {
  std::lock_guard lock(rig.b().state.live_mutex);
  return rig.b().state.live ? rig.b().state.live->shield_nonce : std::nullopt;
}

// The address a shield page asks for when its button is pressed; the marker host is what makes
// classify_navigation read it as a message.
std::string takeover_url(std::string_view nonce) {
  return fmt::format("https://{}/__browser_takeover?nonce={}", kMarkerHost, nonce);
}

// The expected payload is compared as text, so the order of the fields counts as well as their
// values; message is null because these holds carry no note.
std::string hold_event(std::string_view tab, bool held) {
  return fmt::format(R"({{"agentId":"a1","tabId":"{}","held":{},"message":null}})", tab, held);
}

// Waits (at most 5 s) until no shield creation is pending.
void settle(Rig& rig) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Running out of time is not a failure here: the function just returns, and the caller's next
  // assertion shows that the shield is missing.
  while (std::chrono::steady_clock::now() < end) {
    {
      // The set of pending labels and its mutex travel together as a pair. The inner block frees
      // the mutex before the sleep, so that the creating thread can take its label out.
      auto& creating = *rig.b().state.shields_creating;
      std::lock_guard lock(creating.first);
      if (creating.second.empty()) return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

struct Hold : browser_test::LiveTabTest {
  void hold(std::string_view tab = "t1") {
    // hold_tab expects its caller to hold the view-operations lock, so the fixture takes it for
    // the length of the call.
    std::lock_guard ops(rig.b().state.view_ops);
    hold_tab(rig.b(), "a1", tab);
  }
};

TEST_F(Hold, AHeldLiveTabGetsAShieldExactlyOverItOnceAndAHoldAgainOnlyRefreshesItsTurn) {
  testing_support::LogCapture log;
  hold();
  auto shield = rig.host->view(kShield);
  ASSERT_TRUE(shield);
  auto nonce = live_shield_nonce(rig);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 32u);
  EXPECT_EQ(shield->bounds, (Rect{10, 20, 800, 600})) << "the live view's own rectangle";
  EXPECT_EQ(shield->url, shield_page_url());
  EXPECT_TRUE(shield->url.starts_with("data:text/html;charset=utf-8,%3C%21doctype%20html%3E"));
  EXPECT_NE(shield->url.find("vantory-shield-doc"), std::string::npos);
  EXPECT_TRUE(shield->setup.transparent);
  ASSERT_TRUE(shield->setup.handlers.navigation);
  // The shield may load its own data URL and nothing else of these two: another address is
  // refused, the page itself let through.
  EXPECT_FALSE(shield->setup.handlers.navigation(std::string(kShield), "https://dropped.example/"));
  EXPECT_TRUE(shield->setup.handlers.navigation(std::string(kShield), shield->url));
  EXPECT_TRUE(shield->setup.user_scripts.empty());
  ASSERT_EQ(shield->setup.main_frame_scripts.size(), 1u);
  // The script must carry the same nonce as the live record, since on_hold_message compares the
  // two and refuses a take-over when they differ.
  EXPECT_NE(shield->setup.main_frame_scripts[0].find(fmt::format("var NONCE = \"{}\"", *nonce)), std::string::npos);
  const auto calls = rig.host->calls();
  ASSERT_GE(calls.size(), 2u);
  // The first call makes the shield and the last one raises it, so it ends up above the page's
  // view.
  EXPECT_TRUE(calls.front().starts_with("create browser-shield-a1-t1 data:"));
  EXPECT_EQ(calls.back(), "raise browser-shield-a1-t1");
  EXPECT_EQ(rig.events_named("browser:hold"), std::vector<std::string>{hold_event("t1", true)});
  EXPECT_EQ(log.matching("INFO browser.hold agent=a1 tab=t1 outcome=held").size(), 1u);
  EXPECT_EQ(log.matching("INFO browser.shield agent=a1 tab=t1 outcome=shown").size(), 1u);

  rig.take_events();
  {
    std::lock_guard lock(rig.b().turns_mutex);
    // Moves the agent on to turn 4 without touching the hold, which was recorded under the earlier
    // turn.
    rig.b().turns["a1"].turn = 4;
  }
  hold();
  // The view is already held, so the second hold emits nothing, and the lines below show that the
  // shield and its nonce stay the same.
  EXPECT_TRUE(rig.take_events().empty());
  EXPECT_EQ(log.matching("outcome=held").size(), 1u);
  EXPECT_EQ(rig.host->creates_of(kShield), 1);
  EXPECT_EQ(live_shield_nonce(rig), nonce);
  std::lock_guard lock(rig.b().turns_mutex);
  EXPECT_EQ(rig.b().turns["a1"].tabs.at("t1"), 4u) << "recorded under the later turn";
}

TEST_F(Hold, TakeOverFreesTheTabOnceWithTheShieldsOwnNonceOnly) {
  hold();
  // Copied before the take-over, which removes the nonce from the record; the stale press further
  // down needs the old value.
  const std::string nonce = *live_shield_nonce(rig);
  rig.take_events();
  testing_support::LogCapture log;
  // a wrong nonce, and the agent view's own page: refused, the hold stays
  on_shield_request(rig.b(), kShield, "a1", "t1", takeover_url(std::string(32, '0')));
  // The nonce is right but the sender is the page's view, whose label matches no shield, so it is
  // refused as notLiveWebview. The result is still true, because the request was a marker and has
  // been dealt with.
  EXPECT_TRUE(route_page_request(rig.b(), "browser-a1-t1", takeover_url(nonce)));
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=badKeyNonce").size(), 1u);
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=notLiveWebview").size(), 1u);
  EXPECT_TRUE(rig.take_events().empty());
  EXPECT_TRUE(rig.host->exists(kShield));
  EXPECT_FALSE(taken_over(rig.b().state, "a1", "t1"));

  on_shield_request(rig.b(), kShield, "a1", "t1", takeover_url(nonce));
  EXPECT_EQ(rig.events_named("browser:hold"), std::vector<std::string>{hold_event("t1", false)});
  EXPECT_TRUE(taken_over(rig.b().state, "a1", "t1")) << "the agent's next hold is refused";
  EXPECT_FALSE(rig.host->exists(kShield));
  EXPECT_FALSE(live_shield_nonce(rig));
  EXPECT_EQ(log.matching("INFO browser.hold agent=a1 tab=t1 outcome=released reason=takenOver").size(), 1u);
  EXPECT_EQ(log.matching("INFO browser.shield agent=a1 tab=t1 outcome=hidden").size(), 1u);
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    EXPECT_FALSE(rig.b().state.live->held);
  }
  // the stale shield's second press finds no shield
  rig.take_events();
  on_shield_request(rig.b(), kShield, "a1", "t1", takeover_url(nonce));
  EXPECT_TRUE(rig.take_events().empty());
  // One refusal comes from the page's own attempt above, the other from the stale press.
  EXPECT_EQ(log.matching("reason=notLiveWebview").size(), 2u);
}

TEST_F(Hold, WidthZeroDropsTheShieldAndAPositiveSizeBuildsANewOneOnItsThreadWithANewNonce) {
  hold();
  const std::string first = *live_shield_nonce(rig);
  testing_support::LogCapture log;
  // A width of 0 is enough to drop the shield, even with a height of 600; the hold itself goes on.
  browser_set_bounds(rig.b(), "a1", {0, 0, 0, 600});
  EXPECT_FALSE(rig.host->exists(kShield));
  EXPECT_FALSE(live_shield_nonce(rig));
  EXPECT_EQ(log.matching("INFO browser.shield agent=a1 tab=t1 outcome=hidden").size(), 1u);

  // several placements while the creation waits for the view-operations lock: one thread, one shield
  {
    std::lock_guard ops(rig.b().state.view_ops);
    browser_set_bounds(rig.b(), "a1", {0, 0, 300, 200});
    browser_set_bounds(rig.b(), "a1", {0, 0, 400, 300});
    browser_set_bounds(rig.b(), "a1", {5, 6, 500, 400});
    // The lock on the thread list is taken while view_ops is still held, so the creating thread
    // cannot have finished its work yet when the threads are counted.
    std::lock_guard lock(rig.b().shield_threads_mutex);
    EXPECT_EQ(rig.b().shield_threads.size(), 1u);
    EXPECT_FALSE(rig.host->exists(kShield)) << "not made on the calling thread";
  }
  settle(rig);
  ASSERT_TRUE(rig.host->exists(kShield));
  // Two in all: one from the hold and one after the size came back, although three placements
  // asked for it.
  EXPECT_EQ(rig.host->creates_of(kShield), 2);
  // The shield takes the last of the three rectangles, not the one that started its thread.
  EXPECT_EQ(rig.host->view(kShield)->bounds, (Rect{5, 6, 500, 400}));
  auto second = live_shield_nonce(rig);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  // the next placement moves and raises the same shield
  rig.host->clear_calls();
  browser_set_bounds(rig.b(), "a1", {7, 8, 510, 410});
  settle(rig);
  EXPECT_EQ(rig.host->creates_of(kShield), 2);
  EXPECT_EQ(rig.host->view(kShield)->bounds, (Rect{7, 8, 510, 410}));
  const auto calls = rig.host->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "raise browser-shield-a1-t1"), calls.end());
}

TEST_F(Hold, AHoldEndingWhileTheShieldIsMadeClosesItAtOnce) {
  testing_support::LogCapture log;
  rig.host->during_create([&](const ViewSetup& setup) {
    // Ends the hold from inside the host's create call. release_hold goes through the live slot,
    // so this depends on the shield being made without that slot's lock.
    if (setup.label == kShield) (void)release_hold(rig.b().state, "a1", "t1", std::nullopt, rig.now);
  });
  hold();
  // The webview was made once and closed again, because the check after the creation found the
  // hold gone; hence a hidden line and no shown line.
  EXPECT_EQ(rig.host->creates_of(kShield), 1);
  EXPECT_FALSE(rig.host->exists(kShield));
  EXPECT_FALSE(live_shield_nonce(rig));
  EXPECT_TRUE(log.matching("outcome=shown").empty());
  EXPECT_EQ(log.matching("INFO browser.shield agent=a1 tab=t1 outcome=hidden").size(), 1u);
}

TEST_F(Hold, AShieldThatCannotBeMadeLeavesNoNonceAndTheNextPlacementTriesAgain) {
  testing_support::LogCapture log;
  rig.host->fail_creates("refused");
  hold();
  EXPECT_FALSE(live_shield_nonce(rig));
  EXPECT_EQ(log.matching("WARN browser.shield agent=a1 tab=t1 outcome=create_failed err=\"refused\"").size(), 1u);
  // Without a main window the attempt ends differently: the outcome is failed, with no error text,
  // instead of create_failed.
  rig.host->set_main_window(false);
  {
    std::lock_guard ops(rig.b().state.view_ops);
    // The tab is still held after the first failure, so asking for the shield again makes a new
    // attempt.
    ensure_shield_from(rig.b(), "a1", "t1", false);
  }
  EXPECT_EQ(log.matching("INFO browser.shield agent=a1 tab=t1 outcome=failed").size(), 1u);
  EXPECT_FALSE(live_shield_nonce(rig));
}

TEST_F(Hold, AShieldWhoseWebviewWentAwayIsMadeAgainWithANewNonce) {
  hold();
  const std::string first = *live_shield_nonce(rig);
  // closed without its nonce, as when the view leaves the pane while held
  close_shield(rig.b(), "a1", "t1");
  testing_support::LogCapture log;
  close_shield(rig.b(), "a1", "t1");
  EXPECT_TRUE(log.lines().empty()) << "a shield already gone: no line";
  {
    std::lock_guard ops(rig.b().state.view_ops);
    // The record still has the old nonce at this point, but its webview is gone, so a nonce alone
    // must not count as a standing shield.
    ensure_shield_from(rig.b(), "a1", "t1", false);
  }
  ASSERT_TRUE(rig.host->exists(kShield));
  ASSERT_TRUE(live_shield_nonce(rig));
  EXPECT_NE(*live_shield_nonce(rig), first);
}

TEST_F(Hold, HoldsOfTabsOutsideThePane) {
  testing_support::LogCapture log;
  // no view anywhere: only the turn is recorded
  hold("t9");
  EXPECT_TRUE(rig.take_events().empty());
  EXPECT_TRUE(log.lines().empty());
  {
    std::lock_guard lock(rig.b().turns_mutex);
    // The record under turns is kept for a tab without views, so that the turn's end can treat it
    // like the others.
    EXPECT_EQ(rig.b().turns["a1"].tabs.count("t9"), 1u);
  }
  // a parked view becomes the background view, held, without a shield
  ASSERT_TRUE(rig.open("a1", "t2", "https://two.example/"));  // t1 is parked
  ASSERT_EQ(rig.parked(), std::vector<std::string>{"a1/t1:warm"});
  rig.take_events();
  hold("t1");
  EXPECT_EQ(rig.background(), "a1/t1");
  EXPECT_TRUE(rig.parked().empty());
  EXPECT_FALSE(rig.host->exists(kShield));
  auto events = rig.take_events();
  // hold_tab emits the hold first and the state of the background view after it; a live tab gets
  // its shield instead of that state event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "browser:hold");
  EXPECT_EQ(events[1].event, "browser:state");
  std::lock_guard lock(rig.b().state.background_mutex);
  EXPECT_TRUE(rig.b().state.background->held);
}

TEST_F(Hold, ATurnsEndReleasesTheTabsHeldInItAndKeepsThoseHeldAgainLater) {
  {
    std::lock_guard lock(rig.b().turns_mutex);
    rig.b().turns["a1"].turn = 5;
  }
  hold("t1");
  // Gives t2 a view in the background slot, so that its hold has a record to mark while t1 stays
  // live.
  set_background_view(rig.b(), browser_test::record("a1", "t2"));
  {
    std::lock_guard lock(rig.b().turns_mutex);
    rig.b().turns["a1"].turn = 6;
  }
  hold("t2");
  rig.take_events();
  testing_support::LogCapture log;
  // Turn 5 ends while turn 6 is already running: t1, recorded under 5, goes, and t2, recorded
  // under 6, stays.
  release_holds_on_turn_end(rig.b(), 5, "a1");
  EXPECT_EQ(rig.events_named("browser:hold"), std::vector<std::string>{hold_event("t1", false)});
  EXPECT_EQ(log.matching("INFO browser.hold agent=a1 tab=t1 outcome=released reason=turnEnded").size(), 1u);
  // The count is the held tabs less the released ones, here 2 - 1.
  EXPECT_EQ(log.matching("INFO browser.hold agent=a1 outcome=kept reason=newerTurn count=1").size(), 1u);
  EXPECT_FALSE(rig.host->exists(kShield));
  EXPECT_EQ(held_tabs_of(rig.b().state, "a1"), std::vector<std::string>{"t2"});
  {
    std::lock_guard lock(rig.b().turns_mutex);
    // The entry of the ended turn is erased together with the hold, which leaves the newer one.
    EXPECT_EQ(rig.b().turns["a1"].tabs, (std::map<std::string, std::uint64_t, std::less<>>{{"t2", 6}}));
  }
  // without any record every held tab goes
  {
    std::lock_guard lock(rig.b().turns_mutex);
    // Drops the turn records but not the held mark of t2, which lives in its view record.
    rig.b().turns.clear();
  }
  // Turn 0 is older than the 6 recorded before, so t2 would have been kept had the record
  // remained.
  release_holds_on_turn_end(rig.b(), 0, "a1");
  EXPECT_TRUE(held_tabs_of(rig.b().state, "a1").empty());
  EXPECT_EQ(log.matching("tab=t2 outcome=released reason=turnEnded").size(), 1u);
}

}  // namespace
}  // namespace browser
