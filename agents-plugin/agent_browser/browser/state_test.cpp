// The browser state's small operations and the `browser:state` payload.
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"

namespace browser {
namespace {

using browser_test::record;

// Checks what the state helpers return and what they leave behind, mostly on a bare BrowserState
// or record with no host involved. Each case sets up a little state, calls a helper, then looks at
// both its result and the fields it should or should not have touched. Only the emit case builds a
// Rig, since it needs a Browser whose emit callback can be made to fail. Steps within a case
// depend on their order, because later expectations build on the slots, lists and maps that
// earlier calls left behind.
TEST(BrowserState, TakesAndPutsTheLiveViewEmptyingDeniedUrlsOnlyWhenOneMoved) {
  BrowserState s;
  s.denied_download_urls.insert("https://x/file");
  EXPECT_FALSE(take_any(s));
  EXPECT_EQ(s.denied_download_urls.size(), 1u) << "nothing was taken out";
  EXPECT_FALSE(put_live(s, record("a", "t1")));
  EXPECT_EQ(s.denied_download_urls.size(), 1u) << "nothing was replaced";
  EXPECT_TRUE(is_live(s, "a", "t1"));
  EXPECT_FALSE(is_live(s, "a", "t2"));
  // Putting a second view hands the displaced one back, so the caller still owns t1 and can retire
  // it; the denied URLs belonged to that view and go with it.
  auto old = put_live(s, record("a", "t2"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->tab_id, "t1");
  EXPECT_TRUE(s.denied_download_urls.empty());
  s.denied_download_urls.insert("https://x/file");
  ASSERT_TRUE(take_any(s));
  EXPECT_TRUE(s.denied_download_urls.empty());
  EXPECT_FALSE(is_live(s, "a", "t2"));
}

TEST(BrowserState, TakeParkedTakesTheOldestEntryOfTheTabKeepingTheOthersInOrder) {
  BrowserState s;
  auto first = record("a", "t1");
  first.title = "older";
  auto second = record("a", "t1");
  second.title = "newer";
  // Two entries for a/t1 sit at positions 1 and 3, between entries that differ only in agent or
  // only in tab, so a match on just one of the two ids would take the wrong record.
  s.parked.push_back({record("b", "t1"), true});
  s.parked.push_back({first, true});
  s.parked.push_back({record("a", "t2"), false});
  s.parked.push_back({second, true});
  auto taken = take_parked(s, "a", "t1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->title, "older");
  // Removing position 1 closes the gap: what is left is b/t1, a/t2 and the newer a/t1, in that
  // order.
  ASSERT_EQ(s.parked.size(), 3u);
  EXPECT_EQ(s.parked[0].record.agent_id, "b");
  EXPECT_EQ(s.parked[1].record.tab_id, "t2");
  EXPECT_EQ(s.parked[2].record.title, "newer");
  EXPECT_FALSE(take_parked(s, "c", "t1"));
}

TEST(BrowserState, MarksOpenedTabsAndBlockedProfiles) {
  BrowserState s;
  // The result tells whether the tab was already marked, so the first call for a pair gives false
  // and a repeat gives true.
  EXPECT_FALSE(mark_opened(s, "a", "t1"));
  EXPECT_TRUE(mark_opened(s, "a", "t1"));
  EXPECT_FALSE(mark_opened(s, "a", "t2"));
  EXPECT_FALSE(mark_opened(s, "a\0t", "1")) << "the NUL keeps agent and tab apart";
  EXPECT_TRUE(s.begin_profile_delete("p1"));
  // A delete that has begun and not ended refuses a second one for the same profile.
  EXPECT_FALSE(s.begin_profile_delete("p1"));
  s.begin_profile_delete("p2");
  // The flag decides what stays: true keeps the profile blocked for good, false lifts the block so
  // the profile can be used again. p1 is never ended and so remains blocked.
  s.end_profile_delete("p2", true);
  s.begin_profile_delete("p3");
  s.end_profile_delete("p3", false);
  EXPECT_TRUE(profile_blocked(s, "p1"));
  EXPECT_TRUE(profile_blocked(s, "p2"));
  EXPECT_FALSE(profile_blocked(s, "p3"));
}

TEST(BrowserState, SnapshotsAndTheirPayload) {
  ViewRecord r = record("a", "t1");
  r.title = "Example";
  r.history.back = {"https://one/"};
  r.committed = true;
  // This changes the record as well as building a snapshot: it marks the record loading, clears
  // committed and stores the same snapshot as last_state. The URL comes from the argument, not
  // from the history.
  const ViewSnapshot loading = loading_snapshot(r, "https://two/");
  EXPECT_TRUE(r.loading);
  EXPECT_FALSE(r.committed);
  ASSERT_TRUE(r.last_state);
  EXPECT_EQ(*r.last_state, loading);
  // Favicon and error are unset here and must be absent from the payload, not sent as null or
  // empty. The comparison is on the exact text, so key order counts too.
  EXPECT_EQ(state_payload(loading),
            R"({"agentId":"a","tabId":"t1","url":"https://two/","title":"Example","loading":true,)"
            R"("canGoBack":true,"canGoForward":false})");
  ViewSnapshot full = view_snapshot(r);
  full.favicon = "f";
  full.error = "e";
  EXPECT_EQ(state_payload(full),
            R"({"agentId":"a","tabId":"t1","url":"https://example.com/","title":"Example","favicon":"f",)"
            R"("loading":true,"canGoBack":true,"canGoForward":false,"error":"e"})");
}

TEST(BrowserState, HistoryStepsBothWaysAndRefusesZeroAndEmptyLists) {
  // The fields used here are the back list, the forward list and the current entry. Both lists are
  // stacks with the nearest entry last.
  NavHistory h{{"a", "b"}, {}, "c", false};
  EXPECT_FALSE(BrowserHistory::step(h, 0));
  EXPECT_FALSE(BrowserHistory::step(h, 1)) << "nothing forward";
  EXPECT_TRUE(BrowserHistory::step(h, -1));
  EXPECT_EQ(h, (NavHistory{{"a"}, {"c"}, "b", false}));
  EXPECT_TRUE(BrowserHistory::step(h, -1));
  EXPECT_FALSE(BrowserHistory::step(h, -1));
  // After two steps back, c was pushed forward first and b second, so the next step forward takes
  // b from the end and the one after it takes c. The refused third step leaves all of this
  // unchanged.
  EXPECT_EQ(h, (NavHistory{{}, {"c", "b"}, "a", false}));
  EXPECT_TRUE(BrowserHistory::step(h, 1));
  EXPECT_TRUE(BrowserHistory::step(h, 1));
  EXPECT_EQ(h, (NavHistory{{"a", "b"}, {}, "c", false}));
}

TEST(BrowserState, RemembersUrlsAndTitlesByLabel) {
  BrowserState s;
  EXPECT_FALSE(browser_view_lookup(s, "browser-a-t1"));
  browser_view_set(s, "browser-a-t1", "https://one/");
  browser_view_set(s, "browser-a-t1", "https://two/");
  EXPECT_EQ(browser_view_lookup(s, "browser-a-t1"), "https://two/");
  // The title is stored together with the URL it was seen on, and an update with an empty title
  // removes the entry instead of storing an empty one.
  browser_view_update(s, "browser-a-t1", "https://two/", "Two");
  ASSERT_TRUE(s.remembered_titles.contains("browser-a-t1"));
  EXPECT_EQ(s.remembered_titles.at("browser-a-t1"), (std::pair<std::string, std::string>{"https://two/", "Two"}));
  browser_view_update(s, "browser-a-t1", "https://two/", "");
  EXPECT_FALSE(s.remembered_titles.contains("browser-a-t1"));
}

TEST(BrowserState, AwaitUnloadReplyGivesUpAfterTwoSeconds) {
  std::promise<int> answered;
  answered.set_value(7);
  auto ready = answered.get_future();
  EXPECT_EQ(await_unload_reply(ready), 7);
  // The promise stays in scope to the end of the case, because destroying it would make the future
  // ready with a broken promise error and end the wait early.
  std::promise<int> silent;
  auto never = silent.get_future();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(await_unload_reply(never));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound sits 10 ms under two seconds to allow for timer rounding, and the upper one
  // leaves a second for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1990));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST(BrowserState, EmitFailuresAreLoggedNotRetried) {
  browser_test::Rig rig;
  int tries = 0;
  // The callback is replaced after the Rig has built its browser, which works because services is
  // read at the time of the emit.
  rig.b().services.emit = [&](std::string_view, std::string) -> std::expected<void, std::string> {
    ++tries;
    return std::unexpected("the shell is not running");
  };
  testing_support::LogCapture log;
  emit_state(rig.b(), view_snapshot(record("a", "t1")));
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(log.matching("WARN browser.emit_failed agent=a err=\"the shell is not running\"").size(), 1u);
}

}  // namespace
}  // namespace browser
