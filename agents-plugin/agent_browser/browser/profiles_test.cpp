// Browser profiles: the name rules, and a profile's removal with each way
// its store removal can end, racing removals, and the views and popups it
// closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/profiles.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"
#include "agents-plugin/agent_browser/popups/popups.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace browser {
namespace {

using browser_test::record;
using browser_test::Rig;

// Names are judged after trimming, both for emptiness and for clashes: " WORK " loses its spaces,
// folds to "work" and meets "Work" in `others`. A name that passes keeps its own case and comes
// back trimmed.
TEST(BrowserProfiles, NameRules) {
  const std::vector<std::string> others{"Work", "Élan"};
  std::string forty;
  // Forty of these make 80 bytes but 40 Unicode scalar values, exactly kProfileNameMax, so a limit
  // counted in bytes would wrongly refuse the name. One more "e" makes 41 and must fail.
  for (int i = 0; i < 40; ++i) forty += "é";  // two bytes each
  struct Case {
    std::string name;
    std::expected<std::string, std::string> want;
  };
  const std::vector<Case> cases{
      {"  Home \t", "Home"},
      {"\u3000Home\u00a0", "Home"},
      {"", std::unexpected("profileNameEmpty")},
      {" \u2003 ", std::unexpected("profileNameEmpty")},
      {forty, forty},
      {forty + "e", std::unexpected("profileNameTooLong")},
      {"work", std::unexpected("profileNameTaken")},
      {" WORK ", std::unexpected("profileNameTaken")},
      {"Default", std::unexpected("profileNameTaken")},
      {"DEFAULT", std::unexpected("profileNameTaken")},
      {"élan", "élan"},  // only A-Z fold
      {"Élan", std::unexpected("profileNameTaken")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_profile_name(c.name, others), c.want);
  }
}

// Each step answers what the test set; start_store_removal reports (or not) at once.
struct FakeRemoval : ProfileRemoval {
  std::size_t views = 0;
  // `ok` and `error` report before the call returns; `silent` and `dropped` never report and
  // differ in what the waiting side sees. A kept reply leaves it waiting until its deadline, while
  // a dropped one ends the wait at once.
  enum class Store { ok, error, silent, dropped } store = Store::ok;
  std::expected<void, std::string> finish;
  // The default count is what shows up as refs_cleared=3 in the expected log lines.
  std::expected<std::size_t, std::string> row = 3;
  std::optional<StoreReply> kept;  // a silent removal keeps its reply
  // Runs inside the store step, on the removing thread and before any report, so a test can hold a
  // removal halfway.
  std::function<void()> on_start;
  std::vector<std::string> steps;

  std::size_t close_views(std::string_view) override {
    steps.push_back("close");
    return views;
  }
  void start_store_removal(std::string_view, std::chrono::steady_clock::time_point, StoreReply reply) override {
    steps.push_back("store");
    if (on_start) on_start();
    switch (store) {
      // The second report must be ignored: were "late" to replace the first, the plain "removed"
      // case would end as a failure.
      case Store::ok: reply.report({}); reply.report(std::unexpected("late")); break;
      case Store::error: reply.report(std::unexpected("data store is currently opened")); break;
      case Store::silent: kept = reply; break;
      // Nothing copies `reply` here, so it goes away with the call, without a report.
      case Store::dropped: break;
    }
  }
  std::expected<void, std::string> finish_store_removal(std::string_view) override {
    steps.push_back("finish");
    return finish;
  }
  std::expected<std::size_t, std::string> remove_row(std::string_view) override {
    steps.push_back("row");
    return row;
  }
};

// Each case changes one thing in an otherwise successful removal. The recorded steps show that a
// failure stops the sequence where it happens, so a profile whose store could not be removed keeps
// its row.
TEST(BrowserProfileRemoval, OutcomesLinesAndWhatStays) {
  struct Case {
    std::string name;
    std::function<void(FakeRemoval&, Rig&)> set;
    std::expected<void, std::string> result;
    // Compared as a part of the logged line; where it ends in "took_ms=" the measured time, which
    // varies, is left out.
    std::string line;
    std::vector<std::string> steps;
  };
  using S = FakeRemoval::Store;
  // A row already gone still counts as removed, with refs_cleared=0. Store failures and leftovers
  // all answer "profileDeleteFailed" and are told apart by the logged reason alone, while a failed
  // row write hands its own text to the caller. Without isolated stores, both store steps are
  // skipped.
  const std::vector<Case> cases{
      {"removed", [](FakeRemoval& f, Rig&) { f.views = 2; }, {},
       "INFO browser.profile_removed id=w1 store=removed views_closed=2 refs_cleared=3 took_ms=",
       {"close", "store", "finish", "row"}},
      {"row already gone", [](FakeRemoval& f, Rig&) { f.row = std::unexpected("profileUnknown"); }, {},
       "INFO browser.profile_removed id=w1 store=removed views_closed=0 refs_cleared=0", {"close", "store", "finish", "row"}},
      {"stores not isolated", [](FakeRemoval&, Rig& r) { r.b().services.stores_isolated = false; }, {},
       "INFO browser.profile_removed id=w1 store=none views_closed=0 refs_cleared=3", {"close", "row"}},
      {"storeError", [](FakeRemoval& f, Rig&) { f.store = S::error; }, std::unexpected("profileDeleteFailed"),
       "WARN browser.profile_delete_failed id=w1 reason=storeError views_closed=0 took_ms=",
       {"close", "store"}},
      {"deadline", [](FakeRemoval& f, Rig&) { f.store = S::silent; }, std::unexpected("profileDeleteFailed"),
       "reason=deadline views_closed=0", {"close", "store"}},
      {"noReport", [](FakeRemoval& f, Rig&) { f.store = S::dropped; }, std::unexpected("profileDeleteFailed"),
       "reason=noReport views_closed=0", {"close", "store"}},
      {"leftovers", [](FakeRemoval& f, Rig&) { f.finish = std::unexpected("refusing to erase a non-store path: /x"); },
       std::unexpected("profileDeleteFailed"), "reason=leftovers views_closed=0", {"close", "store", "finish"}},
      {"rowWrite", [](FakeRemoval& f, Rig&) { f.row = std::unexpected("disk full"); }, std::unexpected("disk full"),
       "WARN browser.profile_delete_failed id=w1 reason=rowWrite err=disk full", {"close", "store", "finish", "row"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    FakeRemoval f;
    c.set(f, rig);
    testing_support::LogCapture log;
    // The silent case has to wait out both limits, about 50 + 50 ms here; with the defaults it
    // would take 10 + 10 s.
    auto done = browser_profile_remove_blocking(rig.b(), f, "w1", std::chrono::milliseconds(50),
                                                std::chrono::milliseconds(50));
    EXPECT_EQ(done, c.result);
    EXPECT_EQ(log.matching(c.line).size(), 1u) << c.line;
    EXPECT_EQ(f.steps, c.steps);
    // Comparing the whole list checks the payload and that the event is sent exactly once, for
    // failures too.
    EXPECT_EQ(rig.events_named("agents:workspace-changed"), std::vector<std::string>{"null"});
    // a removed profile opens no view for the rest of the run; a failed one does again
    EXPECT_EQ(profile_blocked(rig.b().state, "w1"), c.result.has_value());
    // The row is put back and given to agent a1, so a refusal to open below comes from the block
    // on the id and not from a missing profile.
    rig.profiles = {"w1"};
    rig.projects["p1"]["a1"] = "w1";
    auto opened = rig.open("a1", "t1", "https://example.com/");
    // Asked first because the case without isolated stores also succeeds, and would otherwise be
    // expected to answer "profileUnknown".
    if (!rig.b().services.stores_isolated) {
      EXPECT_EQ(opened, std::unexpected(std::string("profilesUnsupported")));
    } else if (c.result) {
      EXPECT_EQ(opened, std::unexpected(std::string("profileUnknown")));
    } else {
      EXPECT_TRUE(opened);
    }
    // Holds after failures as well: no id stays marked as being deleted once its removal has
    // ended.
    EXPECT_TRUE(rig.b().state.deleting_profiles.empty());
  }
  {
    Rig rig;
    FakeRemoval f;
    f.store = S::dropped;
    testing_support::LogCapture log;
    // Runs with the default deadlines. The error text tells a dropped reply from a wait that ran
    // out, which is logged as reason=deadline.
    ASSERT_FALSE(browser_profile_remove_blocking(rig.b(), f, "w1"));
    EXPECT_EQ(log.matching("err=the removal ended without reporting").size(), 1u) << "no 10 s wait for a dropped reply";
  }
}

TEST(BrowserProfileRemoval, RacingRemovalsOfOneIdOneProceedsAndBothTellThePage) {
  Rig rig;
  FakeRemoval first;
  FakeRemoval second;
  // These two flags make the race certain: `started` tells that the first removal is inside its
  // store step, and `release` keeps it there until the second has answered. Without them the first
  // could be finished before the second begins.
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  first.on_start = [&] {
    started = true;
    while (!release) std::this_thread::yield();
  };
  testing_support::LogCapture log;
  std::expected<void, std::string> a;
  std::thread t([&] { a = browser_profile_remove_blocking(rig.b(), first, "w1"); });
  while (!started) std::this_thread::yield();
  // This must return while the first removal is still held: if it waited for the first, `release`
  // would never be set and the test would hang.
  auto b = browser_profile_remove_blocking(rig.b(), second, "w1");
  release = true;
  // `a` is a plain variable written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_TRUE(a);
  EXPECT_EQ(b, std::unexpected(std::string("profileDeleteFailed")));
  // The refusal comes before the first step, so the losing removal closes no views.
  EXPECT_TRUE(second.steps.empty());
  EXPECT_EQ(log.matching("WARN browser.profile_delete_failed id=w1 reason=alreadyDeleting").size(), 1u);
  EXPECT_EQ(rig.events_named("agents:workspace-changed").size(), 2u);
  // another id goes on meanwhile
  FakeRemoval other;
  EXPECT_TRUE(browser_profile_remove_blocking(rig.b(), other, "w2"));
}

TEST(BrowserProfileRemoval, TheProfilesViewsAndPopupsCloseAndOthersStay) {
  Rig rig;
  auto in = [](std::string agent, std::string tab, std::string profile) {
    ViewRecord r = record(std::move(agent), std::move(tab));
    r.profile_id = std::move(profile);
    return r;
  };
  // The host needs a window for each record set below, under the label browser-<agent>-<tab>, so
  // that the closing can be seen in its list of labels.
  for (std::string label : {"browser-a1-live", "browser-a2-bg", "browser-a1-p1", "browser-a2-p2", "browser-a3-p3"}) {
    ViewSetup setup;
    setup.label = label;
    ASSERT_TRUE(rig.host->create(setup));
  }
  rig.b().state.live = in("a1", "live", "w1");
  rig.b().state.background = in("a2", "bg", "w1");
  // Both of w1's parked views must go, whichever value their flag has; p2 stays because its
  // profile is "default", although its agent a2 also has a view of w1 in the background.
  rig.b().state.parked.push_back({in("a1", "p1", "w1"), true});
  rig.b().state.parked.push_back({in("a2", "p2", "default"), true});
  rig.b().state.parked.push_back({in("a3", "p3", "w1"), false});
  rig.b().state.denied_download_urls.insert("https://x.example/f");
  remember_popup("popup-1", "w1");
  remember_popup("popup-2", "other");
  remember_popup("popup-3", "w1");
  std::vector<std::string> closed_popups;
  testing_support::LogCapture log;
  const std::size_t n =
      close_profile_views(rig.b(), "w1", [&](const std::vector<std::string>& labels) { closed_popups = labels; });
  // One live view, one in the background, two parked (p1 and p3) and two popups.
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(closed_popups, (std::vector<std::string>{"popup-1", "popup-3"}));
  // The callback only notes the labels, so it is close_profile_views itself that drops the entries
  // of w1's popups.
  EXPECT_EQ(popup_entries(), (std::vector<PopupEntry>{{"popup-2", "other"}}));
  EXPECT_FALSE(rig.live());
  EXPECT_FALSE(rig.background());
  EXPECT_EQ(rig.parked(), std::vector<std::string>{"a2/p2:warm"});
  EXPECT_EQ(rig.host->labels(), std::vector<std::string>{"browser-a2-p2"});
  EXPECT_TRUE(rig.b().state.denied_download_urls.empty());
  // Four views and no popups: popup lines are logged by close_popup_windows, which has not run
  // yet.
  EXPECT_EQ(log.matching("reason=profileRemoved").size(), 4u);
  EXPECT_EQ(log.matching("INFO browser.unload agent=a1 reason=profileRemoved").size(), 1u);
  EXPECT_EQ(log.matching("INFO browser.warm_evicted agent=a3 tab=p3 reason=profileRemoved").size(), 1u);
  // Popup entries are kept outside the rig, so the one left over must be taken out by hand or
  // later tests would find it.
  forget_popup_label("popup-2");

  // popups close through the host; one already gone is skipped silently
  ViewSetup popup;
  popup.label = "popup-7";
  ASSERT_TRUE(rig.host->create(popup));
  close_popup_windows(rig.b(), {"popup-6", "popup-7"});
  EXPECT_FALSE(rig.host->exists("popup-7"));
  // Matching the bare event name would also catch a line about popup-6; the next check then pins
  // down the one line allowed.
  EXPECT_EQ(log.matching("browser.popup_close").size(), 1u);
  EXPECT_EQ(log.matching("INFO browser.popup_close label=popup-7 reason=profileRemoved").size(), 1u);
}

TEST(BrowserProfileRemoval, OnlyAStoresOwnFolderIsErased) {
  testing_support::LogCapture log;
  // The process id keeps test runs going on at the same time out of each other's folders.
  const auto root = std::filesystem::temp_directory_path() / ("vantory-store-" + std::to_string(::getpid()));
  const auto dir = profile_store_dir(root, "w1");
  EXPECT_EQ(dir.parent_path(), root / "WebKit" / "WebsiteDataStore");
  std::filesystem::create_directories(dir / "data");
  EXPECT_TRUE(erase_store_dir(dir, profile_store("w1").text));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(erase_store_dir(dir, profile_store("w1").text)) << "already gone counts as erased";
  // The folder's name is a valid store id but its parent is not WebsiteDataStore, so a matching
  // name alone must not be enough to erase it.
  std::filesystem::create_directories(root / "WebKit" / "Other" / profile_store("w1").text);
  EXPECT_EQ(erase_store_dir(root / "WebKit" / "Other" / profile_store("w1").text, profile_store("w1").text),
            std::unexpected("refusing to erase a non-store path: " +
                            (root / "WebKit" / "Other" / profile_store("w1").text).string()));
  EXPECT_TRUE(std::filesystem::exists(root / "WebKit" / "Other"));
  std::filesystem::remove_all(root);
}

// A store's folder set aside by a rename beside it, then the folders set
// aside (one a run that ended first left) erased in the background and the
// stores' own folders left alone.
TEST(BrowserProfileRemoval, AStoreIsSetAsideAndOnlyFoldersSetAsideAreErased) {
  testing_support::TempDir root("vantory-store-aside");
  const auto dir = profile_store_dir(root.path(), "w1");
  const auto stores = dir.parent_path();
  // A missing folder is a success holding an empty optional, not an error, so both layers are
  // checked.
  const auto none = set_store_aside(dir);
  EXPECT_TRUE(none && !*none) << "no folder: nothing to set aside";
  std::filesystem::create_directories(dir / "data");
  std::ofstream(dir / "data" / "logins") << "secret";
  const auto aside = set_store_aside(dir);
  ASSERT_TRUE(aside && *aside) << (aside ? "none" : aside.error());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ((*aside)->parent_path(), stores);
  EXPECT_TRUE(std::filesystem::exists(**aside / "data" / "logins"));
  // The suffix is random, so only the start of the name can be compared; a position of 0 means the
  // name begins with it.
  EXPECT_EQ((*aside)->filename().string().find(profile_store("w1").text + std::string(kSetAsideMark)), 0u);

  const auto kept = profile_store_dir(root.path(), "w2");
  std::filesystem::create_directories(kept / "data");
  // No call in this run made this folder, so it can be found only by the mark in its name.
  const auto left = stores / (profile_store("w3").text + std::string(kSetAsideMark) + "0123");
  std::filesystem::create_directories(left / "a" / "b");
  std::ofstream(left / "a" / "b" / "cookies") << "left by a run that ended first";
  std::vector<std::filesystem::path> found = set_aside_stores(stores);
  // A directory listing has no fixed order, so both lists are sorted before they are compared.
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> want{**aside, left};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
  // Must be in place before the erasing starts, since the lines come from another thread.
  testing_support::LogCapture log;
  background_store_eraser()->erase_set_aside(stores);
  EXPECT_TRUE(testing_support::eventually([&] { return set_aside_stores(stores).empty(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(std::filesystem::exists(kept / "data"));
  // Waited for separately, as a folder can be gone before its line is logged. Two lines: w1's
  // folder and the one left for w3, none for w2.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return log.matching("INFO browser.store_erase dir=").size() == 2; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace browser
