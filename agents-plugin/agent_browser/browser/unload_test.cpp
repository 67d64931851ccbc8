// Unloading, retiring and idle sweeping of views, and the warm views under
// memory pressure and capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"

namespace browser {
namespace {

using browser_test::Rig;

using browser_test::record;

// Switching tabs or hiding the pane parks the live view warm only when the pressure reads 1 or 2,
// and a user's close never parks it. Four pressures times three reasons give twelve cases, each
// with a fresh rig.
TEST(BrowserUnload, ReasonsAgainstMemoryPressure) {
  struct Case {
    std::string reason;
    std::optional<int> pressure;
    bool parked;
  };
  std::vector<Case> cases;
  for (std::optional<int> p : {std::optional<int>(1), std::optional<int>(2), std::optional<int>(4), std::optional<int>()}) {
    // An unreadable pressure counts with 4: the view is closed, not parked on a guess.
    const bool calm = p && *p <= 2;
    cases.push_back({"tabSwitch", p, calm});
    cases.push_back({"paneInactive", p, calm});
    cases.push_back({"userClosed", p, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + " pressure=" + (c.pressure ? std::to_string(*c.pressure) : "unreadable"));
    Rig rig;
    rig.pressure = c.pressure;
    ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
    testing_support::LogCapture log;
    unload_live(rig.b(), "a1", c.reason);
    EXPECT_FALSE(rig.live());
    EXPECT_EQ(rig.parked(), c.parked ? std::vector<std::string>{"a1/t1:warm"} : std::vector<std::string>{});
    // The webview must survive exactly when the record is parked; a record without its webview, or
    // the reverse, would break the pairing that the concurrency test at the end checks.
    EXPECT_EQ(rig.host->exists("browser-a1-t1"), c.parked);
    EXPECT_EQ(log.matching("INFO browser.detain agent=a1 tab=t1 reason=warm loading=true").size(), c.parked ? 1u : 0u);
    // The unload line is expected whether the view was parked or closed, so only the detain line
    // tells the two outcomes apart in the log.
    EXPECT_EQ(log.matching("INFO browser.unload agent=a1 reason=" + c.reason).size(), 1u);
  }
}

// An unload names an agent, not a view. When the live view belongs to someone else the call must
// change nothing and stay silent, even for agentClosed.
TEST(BrowserUnload, AnotherAgentsLiveViewIsLeftAloneWithoutALine) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  testing_support::LogCapture log;
  for (std::string reason : {"tabSwitch", "userClosed", "agentClosed"}) unload_live(rig.b(), "a2", reason);
  EXPECT_EQ(rig.live(), "a1/t1");
  EXPECT_TRUE(log.matching("browser.unload").empty());
}

// Two eviction scopes are checked in turn: paneInactive clears only the unloading agent's older
// warm views, before its live view is parked, while userClosed clears warm views of all agents
// except the lease holder's.
TEST(BrowserUnload, PaneInactiveEvictsTheAgentsOtherWarmViewsFirstAndOtherReasonsEveryonesButTheHolders) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  // Pushed straight into the state, without an open; the true makes the rig list the record as
  // ":warm". Of these two only a1/old gets a webview, created below, so that its closing can be
  // observed and not just the loss of its record.
  rig.b().state.parked.push_back({record("a1", "old"), true});
  rig.b().state.parked.push_back({record("a2", "x"), true});
  ASSERT_TRUE(rig.host->create(ViewSetup{"browser-a1-old", "https://example.com/", {}, {}, {}, {}, {}, {}}));
  testing_support::LogCapture log;
  unload_live(rig.b(), "a1", "paneInactive");
  EXPECT_EQ(log.matching("INFO browser.warm_evicted agent=a1 tab=old reason=paneInactive").size(), 1u);
  EXPECT_FALSE(rig.host->exists("browser-a1-old"));
  // a2/x is another agent's; parking a1/t1 then leaves two warm views: the capacity runs at the next open
  EXPECT_EQ(rig.parked(), (std::vector<std::string>{"a2/x:warm", "a1/t1:warm"}));

  // Before this open the parked list is a2/x, a1/t1 from oldest to newest. One warm view may stay,
  // so the oldest goes.
  ASSERT_TRUE(rig.open("a2", "t9", "https://two.example/"));  // capacity: a2/x goes, a1/t1 stays
  EXPECT_EQ(log.matching("INFO browser.warm_evicted agent=a2 tab=x reason=capacity").size(), 1u);
  rig.b().state.parked.push_back({record("a3", "y"), true});
  // With a3 holding the lease, the eviction passes over a3/y and takes a1/t1, although the unload
  // was for a2.
  rig.set_lease("a3");
  unload_live(rig.b(), "a2", "userClosed");
  EXPECT_EQ(log.matching("INFO browser.warm_evicted agent=a1 tab=t1 reason=userClosed").size(), 1u);
  EXPECT_EQ(rig.parked(), std::vector<std::string>{"a3/y:warm"}) << "the lease holder's warm view stays";
}

// The setup spreads a1 over the live and the background slot and leaves a note and a synced tab
// list behind, so that one agentClosed has to clear each of these places.
TEST(BrowserUnload, AgentClosedReleasesHoldsClosesEverythingOfTheAgent) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "tA", "https://one.example/"));
  // The hold has to be set before the next open: it is what sends tA to the background slot, where
  // an unheld view such as tB is parked warm instead.
  rig.set_live_held(true);
  ASSERT_TRUE(rig.open("a1", "tB", "https://two.example/"));  // tA to the background, held
  ASSERT_TRUE(rig.open("a2", "t1", "https://three.example/"));  // a1/tB parked warm
  ASSERT_TRUE(rig.open("a1", "tC", "https://four.example/"));  // a2/t1 parked warm, capacity closes a1/tB
  ASSERT_EQ(rig.background(), "a1/tA");
  ASSERT_EQ(rig.parked(), std::vector<std::string>{"a2/t1:warm"});
  rig.b().state.hold_notes[tab_key("a1", "tA")] = "note";
  ASSERT_TRUE(browser_tabs_sync(rig.b(), "a1", "p1", {}));
  // Drops the events of the setup, so that the hold event compared below can only come from the
  // unload.
  rig.take_events();
  testing_support::LogCapture log;
  unload_live(rig.b(), "a1", "agentClosed");
  EXPECT_EQ(log.matching("INFO browser.hold agent=a1 tab=tA outcome=released reason=agentClosed").size(), 1u);
  // The release of the hold must also reach the frontend as an event with held false and a null
  // message, not just the log.
  EXPECT_EQ(rig.events_named("browser:hold"),
            std::vector<std::string>{R"({"agentId":"a1","tabId":"tA","held":false,"message":null})"});
  EXPECT_FALSE(rig.background());
  EXPECT_FALSE(rig.live());
  EXPECT_FALSE(rig.host->exists("browser-a1-tA"));
  EXPECT_FALSE(rig.host->exists("browser-a1-tC"));
  EXPECT_TRUE(rig.b().state.hold_notes.empty());
  EXPECT_TRUE(rig.b().synced_tabs.empty());
  EXPECT_TRUE(rig.parked().empty()) << "every agent's warm views go on this reason";
  EXPECT_EQ(log.matching("INFO browser.unload agent=a1 reason=agentClosed").size(), 1u);
}

// The counterpart of the test before: here a2 owns the live view, so a1's agentClosed evicts
// nothing, not even a1's own parked view.
TEST(BrowserUnload, AgentClosedWhileAnotherAgentIsLiveKeepsItsParkedViews) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://one.example/"));
  ASSERT_TRUE(rig.open("a2", "t1", "https://two.example/"));
  testing_support::LogCapture log;
  unload_live(rig.b(), "a1", "agentClosed");
  EXPECT_EQ(rig.parked(), std::vector<std::string>{"a1/t1:warm"});
  EXPECT_TRUE(log.matching("browser.unload").empty());
}

// A running download outranks the reason for unloading: the view is parked as held, so its webview
// lives on for the download.
TEST(BrowserUnload, DownloadsInFlightDetainAViewWhereverParkingIsNotAllowed) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  // A reservation maps the target path to the label of the downloading view; this entry alone
  // makes a1/t1 count as busy.
  rig.b().state.download_reservations["/home/u/Downloads/report.pdf"] = "browser-a1-t1";
  testing_support::LogCapture log;
  unload_orphan(rig.b());
  EXPECT_EQ(rig.parked(), std::vector<std::string>{"a1/t1:held"});
  EXPECT_EQ(log.matching("INFO browser.detain agent=a1 tab=t1 reason=downloadInFlight").size(), 1u);
  EXPECT_EQ(log.matching("INFO browser.unload agent=a1 reason=frontendReloaded").size(), 1u);
  // a detained view is neither counted nor evicted
  rig.b().state.parked.push_back({record("a2", "x"), true});
  // Both calls run over a list of one held and one warm view. The eviction takes a2/x, and neither
  // it nor the capacity check touches a1/t1.
  evict_warm(rig.b(), "userClosed", std::nullopt);
  enforce_warm_capacity(rig.b());
  EXPECT_EQ(rig.parked(), std::vector<std::string>{"a1/t1:held"});
}

// No webview is ever created here, only the bookkeeping of downloads. Closing must still settle
// that bookkeeping, or the frontend would go on showing a download that can't finish.
TEST(BrowserUnload, ClosingAViewReportsItsDownloadsInterruptedEvenWhenTheWebviewIsGone) {
  Rig rig;
  // The outcome=absent line is written at debug level, so debug logging is on for the close and
  // switched off again for the tests that follow.
  enginelog::set_debug_enabled(true);
  rig.b().state.download_reservations["/home/u/Downloads/report (2).pdf"] = "browser-a1-t1";
  // Belongs to another agent's view and must survive, which is why one reservation is left at the
  // end.
  rig.b().state.download_reservations["/home/u/Downloads/other"] = "browser-a2-t1";
  rig.b().state.download_batches[{"browser-a1-t1", "https://x/r.pdf"}] = {};
  testing_support::LogCapture log;
  close_view(rig.b(), "a1", "t1");
  enginelog::set_debug_enabled(false);
  EXPECT_EQ(log.matching("DEBUG browser.close agent=a1 tab=t1 outcome=absent").size(), 1u);
  EXPECT_EQ(log.matching("INFO browser.download agent=a1 host=unknown outcome=interrupted bytes=0").size(), 1u);
  // The event carries just the last part of the reserved path: "/home/u/Downloads/report (2).pdf"
  // gives "report (2).pdf".
  EXPECT_EQ(rig.events_named("browser:download"),
            std::vector<std::string>{
                R"({"agentId":"a1","fileName":"report (2).pdf","outcome":"interrupted","host":"unknown"})"});
  EXPECT_EQ(rig.b().state.download_reservations.size(), 1u);
  EXPECT_TRUE(rig.b().state.download_batches.empty());
}

// Two ways a close can go wrong are told apart: the host accepts it but the label still resolves
// (close_pending), or the host answers with an error (close_failed).
TEST(BrowserUnload, CloseFailuresAndLabelsThatStillResolveAreLogged) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  rig.host->keep_after_close(true);
  testing_support::LogCapture log;
  close_webview(rig.b(), "a1", "t1");
  EXPECT_EQ(log.matching("WARN browser.close_pending agent=a1 tab=t1 detail=label_still_resolves").size(), 1u);
  // The label still resolves after the first close, so the second one finds a webview to close and
  // gets the host's error.
  rig.host->fail_closes("refused");
  close_webview(rig.b(), "a1", "t1");
  EXPECT_EQ(log.matching("WARN browser.close_failed agent=a1 tab=t1 err=refused").size(), 1u);
}

TEST(BrowserUnload, TheLeaseHoldersViewParksWarmWithoutAPressureRead) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  int reads = 0;
  // Replaces the rig's pressure source with one that counts its reads and answers 4, a level at
  // which a view without the lease would be closed. Parking warm with zero reads shows that the
  // lease settles the matter first.
  rig.b().services.pressure = [&]() -> std::optional<int> {
    ++reads;
    return 4;
  };
  rig.set_lease("a1");
  unload_live(rig.b(), "a1", "tabSwitch");
  EXPECT_EQ(rig.parked(), std::vector<std::string>{"a1/t1:warm"});
  EXPECT_EQ(reads, 0);
}

// The idle time runs from the last hold change to the time passed in, so the test steps the clock
// by argument and never waits. A result of true means that the view was unloaded.
TEST(BrowserUnload, IdleBackgroundViewIsKeptAtSixtySecondsAndGoneByNinety) {
  Rig rig;
  enginelog::set_debug_enabled(true);
  const auto t0 = rig.now;
  ViewRecord r = record("a1", "t1");
  r.hold_changed_at = t0;
  rig.b().state.background = r;
  testing_support::LogCapture log;
  EXPECT_FALSE(sweep_idle_once(rig.b(), t0 + std::chrono::seconds(30)));
  // Exactly sixty seconds is still kept, so a limit compared with "at least" instead of "more
  // than" would fail here.
  EXPECT_FALSE(sweep_idle_once(rig.b(), t0 + std::chrono::seconds(60)));
  EXPECT_EQ(log.matching("DEBUG browser.agent_idle_kept agent=a1 held=false leased=false since_ms=60000").size(), 1u);
  rig.set_lease("a1");
  EXPECT_FALSE(sweep_idle_once(rig.b(), t0 + std::chrono::seconds(90))) << "the lease holder's view stays";
  // The same moment, ninety seconds, gives the opposite answer once the lease is gone, so the
  // lease alone had kept the view.
  rig.set_lease(std::nullopt);
  EXPECT_TRUE(sweep_idle_once(rig.b(), t0 + std::chrono::seconds(90)));
  EXPECT_FALSE(rig.background());
  EXPECT_EQ(log.matching("INFO browser.unload agent=a1 reason=agentIdle").size(), 1u);

  ViewRecord never = record("a2", "t1");  // no hold change ever: never swept
  rig.b().state.background = never;
  EXPECT_FALSE(sweep_idle_once(rig.b(), t0 + std::chrono::hours(5)));
  EXPECT_EQ(log.matching("agent=a2 held=false leased=false since_ms=none").size(), 1u);
  ViewRecord future = record("a3", "t1");
  // A hold change later than the sweep's time must count as zero idle time, not as a negative or
  // wrapped value that could look like a long one.
  future.hold_changed_at = t0 + std::chrono::hours(1);
  rig.b().state.background = future;
  EXPECT_FALSE(sweep_idle_once(rig.b(), t0));
  EXPECT_EQ(log.matching("agent=a3 held=false leased=false since_ms=0").size(), 1u);
  enginelog::set_debug_enabled(false);
}

// One warm view may stay. With A, B and C parked in that order, A and B are closed and C is kept.
TEST(BrowserWarm, CapacityKeepsTheNewestAndSkipsTheLeaseHolder) {
  struct Case {
    std::vector<std::string> warm;  // agents, oldest first
    std::optional<std::string> holder;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{"A"}, std::nullopt, {"A/t:warm"}},
      {{"A", "B"}, std::nullopt, {"B/t:warm"}},
      {{"A", "B", "C"}, std::nullopt, {"C/t:warm"}},
      {{"A", "B"}, "A", {"A/t:warm"}},  // the holder's counts but stays; B goes
  };
  for (const auto& c : cases) {
    Rig rig;
    for (const auto& a : c.warm) rig.b().state.parked.push_back({record(a, "t"), true});
    // The lease is set after the records are parked and before the capacity runs, which reads the
    // holder to decide whom to skip.
    rig.set_lease(c.holder);
    enforce_warm_capacity(rig.b());
    EXPECT_EQ(rig.parked(), c.kept);
  }
}

// X's view is gone and Y's stays at every pressure, so the final list can't tell the two paths
// apart; the reason in the log does.
TEST(BrowserWarm, TheEndOfACallEvictsTheAgentsWarmViewsOnlyUnderPressure) {
  for (std::optional<int> p : {std::optional<int>(1), std::optional<int>(4), std::optional<int>()}) {
    Rig rig;
    rig.pressure = p;
    rig.b().state.parked.push_back({record("X", "t1"), true});
    rig.b().state.parked.push_back({record("Y", "t1"), true});
    rig.set_lease("X");
    testing_support::LogCapture log;
    end_of_call_eviction(rig.b(), "X");
    // The lease must be given up before the capacity runs. If X still held it, its older view
    // would be skipped and Y's closed instead, as in the holder case of the test above.
    EXPECT_FALSE(rig.b().state.lease_holder);
    // Ending the call also moves the queue for the lease on by one, so that the next caller can be
    // served.
    EXPECT_EQ(rig.b().state.now_serving, 1u);
    const bool calm = p && *p == 1;
    EXPECT_EQ(log.matching("agent=X tab=t1 reason=memoryPressure").size(), calm ? 0u : 1u);
    // calm: the capacity closes the older (X); pressure: X went already, Y stays alone
    EXPECT_EQ(rig.parked(), std::vector<std::string>{"Y/t1:warm"});
    EXPECT_EQ(log.matching("reason=capacity").size(), calm ? 1u : 0u);
  }
}

// The background slot holds one view. Putting a second one in moves the first out by the usual
// pressure rule: parked warm at 1, closed at 4.
TEST(BrowserWarm, AnOccupiedBackgroundSlotParksOrClosesThePreviousView) {
  for (std::optional<int> p : {std::optional<int>(1), std::optional<int>(4)}) {
    Rig rig;
    rig.pressure = p;
    rig.b().state.background = record("a1", "old");
    testing_support::LogCapture log;
    set_background_view(rig.b(), record("a1", "new"));
    EXPECT_EQ(rig.background(), "a1/new");
    EXPECT_EQ(rig.parked(), *p == 1 ? std::vector<std::string>{"a1/old:warm"} : std::vector<std::string>{});
  }
}

// The level follows the available share of the total. From 20% up it is 1, from 10% up to below
// 20% it is 2, and below 10% it is 4, so 200 of 1000 gives 1 and 199 gives 2.
TEST(BrowserWarm, PressureComesFromMeminfo) {
  // MemFree stays at 1 kB throughout; a reading based on it instead of MemAvailable would give 4
  // in each case.
  auto meminfo = [](int total, int available) {
    return "MemTotal: " + std::to_string(total) + " kB\nMemFree: 1 kB\nMemAvailable: " + std::to_string(available) +
           " kB\n";
  };
  EXPECT_EQ(pressure_from_meminfo(meminfo(1000, 200)), 1);
  EXPECT_EQ(pressure_from_meminfo(meminfo(1000, 199)), 2);
  EXPECT_EQ(pressure_from_meminfo(meminfo(1000, 100)), 2);
  EXPECT_EQ(pressure_from_meminfo(meminfo(1000, 99)), 4);
  // Without MemAvailable there is no answer, not a default level, and callers treat that like high
  // pressure.
  EXPECT_EQ(pressure_from_meminfo("MemTotal: 1000 kB\n"), std::nullopt);
  EXPECT_EQ(pressure_from_meminfo(""), std::nullopt);
  EXPECT_TRUE(system_pressure().has_value()) << "this machine's /proc/meminfo reads";
}

}  // namespace
}  // namespace browser

namespace browser {
namespace {

// Opens, unloads and placements from several threads at once: every record
// keeps exactly one webview and every webview one record.
TEST(BrowserConcurrency, RecordsAndWebviewsStayOneToOneUnderRacingCommands) {
  browser_test::Rig rig;
  // The workers draw agents a1 to a3, so a3 is added to the project before they start.
  rig.projects["p1"]["a3"] = std::nullopt;
  std::atomic<int> failures{0};
  // Opens that fail are counted in an atomic and checked once after the join, since several
  // threads run this at the same time.
  auto worker = [&](unsigned seed) {
    for (int i = 0; i < 150; ++i) {
      // A small generator on wrapping unsigned arithmetic. Each thread's sequence of commands is
      // fixed by its seed, so runs differ only in how the threads interleave.
      seed = seed * 1103515245u + 12345u;
      // Agent, tab, command and option come from different bits of the same draw. Three agents
      // with three tabs give only nine labels, so the threads collide often.
      const std::string agent = "a" + std::to_string(1 + (seed >> 8) % 3);
      const std::string tab = "t" + std::to_string(1 + (seed >> 12) % 3);
      switch ((seed >> 16) % 5) {
        case 0:
        case 1:
          if (!rig.open(agent, tab, "https://example.com/" + tab, (seed >> 20) % 2 == 0)) ++failures;
          break;
        case 2:
          unload_live(rig.b(), agent, (seed >> 20) % 2 ? "tabSwitch" : "paneInactive");
          break;
        case 3:
          // The width lies between 100 and 149, so the placement shows the view and never takes
          // the path that hides it.
          browser_set_bounds(rig.b(), agent, {0, 0, static_cast<double>(100 + (seed >> 20) % 50), 100});
          break;
        default:
          (void)browser_tabs_snapshot(rig.b(), agent);
          // An hour ahead of the rig's clock is far beyond the idle limit, so a background view
          // with a known hold change is up for unloading while other threads may be opening it.
          sweep_idle_once(rig.b(), rig.now + std::chrono::hours(1));
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back(worker, 17u + t * 7919u);
  // The slots are compared only after all threads have ended; before that a record and its webview
  // may rightly be out of step.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> records;
  // Each record's "a1/t1" is turned into the webview label "browser-a1-t1", so that records and
  // webviews can be compared as plain lists.
  if (auto live = rig.live()) records.push_back("browser-" + std::string(live->begin(), live->begin() + live->find('/')) +
                                                "-" + live->substr(live->find('/') + 1));
  if (auto bg = rig.background()) records.push_back("browser-" + bg->substr(0, bg->find('/')) + "-" + bg->substr(bg->find('/') + 1));
  for (const auto& p : rig.parked()) {
    // Cuts the ":warm" or ":held" mark that the rig adds to parked names.
    const std::string name = p.substr(0, p.find(':'));
    records.push_back("browser-" + name.substr(0, name.find('/')) + "-" + name.substr(name.find('/') + 1));
  }
  std::sort(records.begin(), records.end());
  // Equality of the full lists catches both directions: a webview without a record, a record
  // without a webview, and also a view recorded in two slots, since duplicates are kept.
  EXPECT_EQ(records, rig.host->labels());
  EXPECT_LE(rig.parked().size(), 1u) << "at most one warm view stays";
}

}  // namespace
}  // namespace browser
