// Opening an agent's tab view: the refusals before any view is touched, the
// four ways a view becomes live, and what each logs and emits.
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"
#include "testing/env_guard.hpp"

namespace browser {
namespace {

using browser_test::Rig;

// Opens tabs through a Rig and judges the result from the view records, the calls its host
// recorded, the events sent and the captured log. A capture is made before the opens whose lines
// it counts, and calls and events are cleared where a later step must be seen alone. Tests that
// look inside the live record copy what they need in a short locked block, since an open takes the
// same mutex. The number of creates per label tells a view that was kept from one that was closed
// and made again.
TEST(BrowserOpen, RefusesBeforeTouchingAnyView) {
  struct Case {
    std::string name;
    std::string url;
    std::function<void(Rig&)> setup;
    std::string agent = "a1";
    std::string code;
    std::string line;
  };
  // The last field is searched for within the log lines, so some rows give a whole line and others
  // just the telling part. Rows refused for their scheme log host=unknown even where the URL has a
  // host, as with ftp.
  const std::vector<Case> cases = {
      {"ftp", "ftp://example.com/f", nullptr, "a1", "unsafeScheme",
       "INFO browser.open agent=a1 tab=t1 host=unknown outcome=refused reason=unsafeScheme took_ms=0"},
      {"javascript", "javascript:alert(1)", nullptr, "a1", "unsafeScheme", "reason=unsafeScheme"},
      {"file", "file:///etc/passwd", nullptr, "a1", "unsafeScheme", "host=unknown outcome=refused reason=unsafeScheme"},
      {"data", "data:text/html,hi", nullptr, "a1", "unsafeScheme", "reason=unsafeScheme"},
      {"not a url", "example.com/page", nullptr, "a1", "unsafeScheme", "reason=unsafeScheme"},
      {"own origin", "http://127.0.0.1:5173/index.html", [](Rig& r) { r.b().services.app_url = "http://127.0.0.1:5173/"; },
       "a1", "ownOrigin", "INFO browser.open agent=a1 tab=t1 host=127.0.0.1 outcome=refused reason=ownOrigin took_ms=0"},
      {"own origin, explicit default port", "https://app.local:443/x",
       [](Rig& r) { r.b().services.app_url = "https://app.local/"; }, "a1", "ownOrigin", "reason=ownOrigin"},
      {"unknown agent", "https://example.com/", nullptr, "zz", "unknownAgent",
       "INFO browser.open agent=zz tab=t1 host=example.com outcome=refused reason=unknownAgent took_ms=0"},
      {"named profile without isolated stores", "https://example.com/",
       [](Rig& r) {
         r.profiles = {"prof0001"};
         r.projects["p1"]["a1"] = "prof0001";
         // With isolation off, the named profile is refused in the early checks, hence took_ms=0.
         r.b().services.stores_isolated = false;
       },
       "a1", "profilesUnsupported", "reason=profilesUnsupported took_ms=0"},
      {"profile being removed", "https://example.com/",
       [](Rig& r) {
         r.profiles = {"prof0001"};
         r.projects["p1"]["a1"] = "prof0001";
         // Begun and not ended: the profile is still in the list and resolves, so it is the block
         // on it that refuses the open.
         r.b().state.begin_profile_delete("prof0001");
       },
       "a1", "profileUnknown", "reason=profileUnknown"},
      {"profile removed earlier", "https://example.com/",
       [](Rig& r) {
         r.profiles = {"prof0001"};
         r.projects["p1"]["a1"] = "prof0001";
         r.b().state.begin_profile_delete("prof0001");
         // Ending the removal with true does not lift the block.
         r.b().state.end_profile_delete("prof0001", true);
       },
       "a1", "profileUnknown", "reason=profileUnknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig per row keeps one row's profiles and blocks from deciding the next. Its setup runs
    // before the capture starts.
    Rig rig;
    if (c.setup) c.setup(rig);
    testing_support::LogCapture log;
    auto opened = rig.open(c.agent, "t1", c.url);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.code);
    EXPECT_EQ(log.matching(c.line).size(), 1u);
    // A refusal leaves no trace but its log line: no host call, no event, no live view.
    EXPECT_TRUE(rig.host->calls().empty());
    EXPECT_TRUE(rig.take_events().empty());
    EXPECT_FALSE(rig.live());
  }
}

TEST(BrowserOpen, ANewViewIsMadeWithItsStoreScriptAndBoundsAndShownLoading) {
  Rig rig;
  testing_support::LogCapture log;
  // Halves on both sides of zero show the rounding, and the URL without a slash shows that the
  // parsed form is what gets loaded.
  ASSERT_TRUE(rig.open("a1", "t1", "https://Example.com", false, {10.5, -10.5, 800.4, 600.6}));
  auto view = rig.host->view("browser-a1-t1");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->setup.url, "https://example.com/");
  EXPECT_EQ(view->setup.store.text, "75ca710f-84d4-49ed-b116-c9bd867dad12");
  EXPECT_EQ(view->setup.bounds, (Rect{11, -11, 800, 601}));
  EXPECT_EQ(view->setup.background, (Rgb{255, 255, 255}));
  ASSERT_EQ(view->setup.user_scripts.size(), 1u);
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    const ViewRecord& r = *rig.b().state.live;
    // The script has to hold the record's own tokens; two separate sets would pass every other
    // check here.
    EXPECT_NE(view->setup.user_scripts[0].find(r.page_nonce), std::string::npos);
    EXPECT_NE(view->setup.user_scripts[0].find(r.fullscreen_token), std::string::npos);
    EXPECT_TRUE(r.placed);
    EXPECT_TRUE(r.loading);
    EXPECT_FALSE(r.committed);
    EXPECT_TRUE(r.history.replace_next);
    EXPECT_EQ(r.history.current, "https://example.com/");
  }
  // Loading is already true in the first state event, with the requested URL, before the page has
  // reported anything.
  EXPECT_EQ(rig.events_named("browser:state"),
            std::vector<std::string>{R"({"agentId":"a1","tabId":"t1","url":"https://example.com/","title":"",)"
                                     R"("loading":true,"canGoBack":false,"canGoForward":false})"});
  EXPECT_EQ(log.matching("INFO browser.open agent=a1 tab=t1 host=example.com outcome=opened took_ms=0").size(), 1u);
}

// No load is awaited for a blank page, so the record starts in its finished state.
TEST(BrowserOpen, AboutBlankStartsCommittedAndNotLoading) {
  Rig rig;
  testing_support::LogCapture log;
  ASSERT_TRUE(rig.open("a1", "t1", "about:blank"));
  std::lock_guard lock(rig.b().state.live_mutex);
  EXPECT_FALSE(rig.b().state.live->loading);
  EXPECT_TRUE(rig.b().state.live->committed);
  EXPECT_EQ(log.matching("host=blank outcome=opened").size(), 1u);
}

// The agent's profile comes first, then the project's, then the default. The expected store is
// compared by its text, which is derived from the profile id.
TEST(BrowserOpen, ProfilesChooseTheStore) {
  struct Case {
    std::optional<std::string> agent;
    std::optional<std::string> project;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "default"},
      {"prof0001", std::nullopt, "prof0001"},
      {std::nullopt, "prof0001", "prof0001"},
      {"gone0000", "prof0001", "default"},  // the agent's own choice is gone: not the project's
      {"default", "prof0001", "default"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.profiles = {"prof0001"};
    rig.projects["p1"]["a1"] = c.agent;
    rig.project_defaults["p1"] = c.project;
    ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
    EXPECT_EQ(rig.host->view("browser-a1-t1")->setup.store.text, profile_store(c.expected).text) << c.expected;
  }
  // the named store: FNV-1a of the id under the two bases, little-endian
  const auto id = profile_store_id("prof0001");
  // The hash is worked out again here without the production code. Bytes 0 and 7 are the low and
  // high ends of the first half, so a swapped byte order would show.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char ch : std::string("prof0001")) h = (h ^ ch) * 0x100000001b3ull;
  EXPECT_EQ(id[0], static_cast<std::uint8_t>(h));
  EXPECT_EQ(id[7], static_cast<std::uint8_t>(h >> 56));
  EXPECT_NE(profile_store("prof0001").text, profile_store("prof0002").text);
}

// Four opens of one tab: the first makes the view, the second asks for the same page, the third
// for another page, and the fourth for another page while the view is held.
TEST(BrowserOpen, TheLiveTabIsReusedAndNavigatedOnlyWhenAskedToADifferentPageAndNotHeld) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  rig.host->clear_calls();
  rig.take_events();
  testing_support::LogCapture log;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/", true, {0, 0, 640, 480}));
  // The whole list is compared, so a navigation or a second create would fail it; the new bounds
  // are all that reaches the host.
  EXPECT_EQ(rig.host->calls(), (std::vector<std::string>{"show browser-a1-t1", "bounds browser-a1-t1 0 0 640 480"}));
  EXPECT_EQ(rig.events_named("browser:state").size(), 1u);
  EXPECT_EQ(log.matching("outcome=reopened navigated=false").size(), 1u);

  ASSERT_TRUE(rig.open("a1", "t1", "https://example.org/b", true, {0, 0, 640, 480}));
  // The view is placed after it is navigated, yet the navigation is the last call: bounds that
  // have not changed cause no host call.
  EXPECT_EQ(rig.host->calls().back(), "navigate browser-a1-t1 https://example.org/b");
  EXPECT_EQ(rig.events_named("browser:state").back(),
            R"({"agentId":"a1","tabId":"t1","url":"https://example.org/b","title":"","loading":true,)"
            R"("canGoBack":false,"canGoForward":false})");
  EXPECT_EQ(log.matching("host=example.org outcome=reopened navigated=true").size(), 1u);

  rig.set_live_held(true);
  rig.host->clear_calls();
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.net/", true, {0, 0, 640, 480}));
  for (const auto& call : rig.host->calls()) {
    EXPECT_FALSE(call.starts_with("navigate")) << "a held view is not navigated";
  }
  // Two, because the capture has been running since the second open, which did not navigate
  // either.
  EXPECT_EQ(log.matching("outcome=reopened navigated=false").size(), 2u);
  EXPECT_EQ(rig.host->creates_of("browser-a1-t1"), 1);
}

TEST(BrowserOpen, AParkedViewIsAdoptedWithItsPageAndTokens) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://one.example/"));
  std::string nonce;
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    // Copied so that it can be compared once the view has been parked and adopted back.
    nonce = rig.b().state.live->page_nonce;
  }
  ASSERT_TRUE(rig.open("a2", "t1", "https://two.example/"));  // a1's view is parked warm
  EXPECT_EQ(rig.parked(), std::vector<std::string>{"a1/t1:warm"});
  EXPECT_EQ(rig.host->view("browser-a1-t1")->bounds, Rect{}) << "parked views are concealed";
  testing_support::LogCapture log;
  ASSERT_TRUE(rig.open("a1", "t1", "https://one.example/", true));
  EXPECT_EQ(rig.live(), "a1/t1");
  EXPECT_EQ(rig.parked(), std::vector<std::string>{"a2/t1:warm"});
  EXPECT_EQ(rig.host->creates_of("browser-a1-t1"), 1);
  // The bounds emptied by parking are set again on adoption, from the new request.
  EXPECT_EQ(rig.host->view("browser-a1-t1")->bounds, (Rect{10, 20, 800, 600}));
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    // The page still runs the script it was created with, so a record with a new nonce would no
    // longer match it.
    EXPECT_EQ(rig.b().state.live->page_nonce, nonce);
  }
  EXPECT_EQ(log.matching("INFO browser.unload agent=a2 reason=replaced").size(), 1u);
  // Loading is true because nothing in this test ever reported the page as loaded; parking keeps
  // the flag.
  EXPECT_EQ(log.matching("INFO browser.detain_adopt agent=a1 tab=t1 host=one.example loading=true took_ms=0").size(), 1u);
}

TEST(BrowserOpen, AParkedViewOfAnotherPageIsAdoptedOnlyWithoutNavigateOrWhenHeld) {
  struct Case {
    bool navigate;
    bool held;
    bool adopted;
  };
  // The fourth pair, held without navigate, is left out: either condition alone is enough for
  // adoption.
  for (const Case c : {Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
    SCOPED_TRACE(testing::Message() << "navigate=" << c.navigate << " held=" << c.held);
    Rig rig;
    ASSERT_TRUE(rig.open("a1", "t1", "https://one.example/"));
    ASSERT_TRUE(rig.open("a2", "t1", "https://two.example/"));
    {
      std::lock_guard lock(rig.b().state.parked_mutex);
      // The front record is a1's view, the one parked by opening a2.
      rig.b().state.parked.front().record.held = c.held;
    }
    ASSERT_TRUE(rig.open("a1", "t1", "https://elsewhere.example/", c.navigate));
    // One create means the parked webview was kept, two that it was closed and made again. The tab
    // is live either way.
    EXPECT_EQ(rig.host->creates_of("browser-a1-t1"), c.adopted ? 1 : 2);
    EXPECT_EQ(rig.live(), "a1/t1");
  }
}

// Holding is what sends the view to the background slot; one not held would have been parked when
// tB opened.
TEST(BrowserOpen, AHeldLiveViewGoesToTheBackgroundWhenAnotherTabOpens) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "tA", "https://one.example/"));
  rig.set_live_held(true);
  testing_support::LogCapture log;
  ASSERT_TRUE(rig.open("a1", "tB", "https://two.example/"));
  EXPECT_EQ(rig.background(), "a1/tA");
  EXPECT_TRUE(rig.parked().empty());
  // The final bounds are the background ones, not the empty rectangle it is given first on its way
  // out of the live slot.
  EXPECT_EQ(rig.host->view("browser-a1-tA")->bounds, kBackgroundBounds);
  EXPECT_FALSE(rig.host->view("browser-a1-tA")->shown);
  EXPECT_EQ(log.matching("INFO browser.unload agent=a1 reason=replaced").size(), 1u);
  // and the background view of the tab is adopted back, without a new webview
  ASSERT_TRUE(rig.open("a1", "tA", "https://one.example/", true));
  EXPECT_EQ(rig.live(), "a1/tA");
  EXPECT_EQ(rig.host->creates_of("browser-a1-tA"), 1);
  // Adoption from the background logs under browser.open, whereas adoption of a parked view logs
  // browser.detain_adopt.
  EXPECT_EQ(log.matching("INFO browser.open agent=a1 tab=tA host=one.example outcome=reopened took_ms=0").size(), 1u);
}

// First pass: the live view uses the default store and the agent now has prof0001, so it is closed
// and made again. Second pass: the agent is back on "default" while the live view is held in
// prof0001, and it is replaced just the same. With the first open, that makes three creates.
TEST(BrowserOpen, TheLiveTabInAnotherProfileIsClosedAndMadeAgainInTheNewStore) {
  Rig rig;
  rig.profiles = {"prof0001"};
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  rig.projects["p1"]["a1"] = "prof0001";  // the agent's profile changed meanwhile
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "not held");
    rig.set_live_held(held);
    ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/", true));
    // The old view must be in neither slot, since its label now belongs to the new webview.
    EXPECT_TRUE(rig.parked().empty());
    EXPECT_FALSE(rig.background());
    auto view = rig.host->view("browser-a1-t1");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->setup.store.text, profile_store(held ? "default" : "prof0001").text);
    rig.projects["p1"]["a1"] = "default";
  }
  EXPECT_EQ(rig.host->creates_of("browser-a1-t1"), 3);
}

TEST(BrowserOpen, TheEnvironmentLeavesThePageScriptOutOrAddsTheTracer) {
  {
    // Set before the open, because the variable is read while the view is being set up.
    testing_support::EnvGuard off(testing_support::EnvGuard::Unprefixed{}, "VANTORY_BROWSER_NO_INIT", "1");
    Rig rig;
    testing_support::LogCapture log;
    ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
    EXPECT_TRUE(rig.host->view("browser-a1-t1")->setup.user_scripts.empty());
    EXPECT_EQ(log.matching("WARN browser.init_script_disabled reason=VANTORY_BROWSER_NO_INIT").size(), 1u);
  }
  // "yes" is there to show that a value other than "1" does not add the tracer; the page script
  // itself is present in both runs.
  for (std::optional<std::string> trace : {std::optional<std::string>("1"), std::optional<std::string>("yes")}) {
    testing_support::EnvGuard tracing(testing_support::EnvGuard::Unprefixed{}, "VANTORY_BROWSER_TRACE", trace);
    Rig rig;
    ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
    const auto scripts = rig.host->view("browser-a1-t1")->setup.user_scripts;
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].find("tracer installed") != std::string::npos, *trace == "1") << *trace;
  }
}

// The webview is created at once even though it has no width; the later placement shows that same
// one and needs no second open.
TEST(BrowserOpen, ZeroWidthCreatesAHiddenViewThatAPlacementShows) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/", false, {0, 0, 0, 600}));
  EXPECT_FALSE(rig.host->view("browser-a1-t1")->shown);
  browser_set_bounds(rig.b(), "a1", {0, 0, 300, 200});
  EXPECT_TRUE(rig.host->view("browser-a1-t1")->shown);
  EXPECT_EQ(rig.host->view("browser-a1-t1")->bounds, (Rect{0, 0, 300, 200}));
}

TEST(BrowserOpen, OpenedOnceThenReopenedAfterTheViewClosed) {
  Rig rig;
  testing_support::LogCapture log;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  unload_live(rig.b(), "a1", "userClosed");
  EXPECT_FALSE(rig.host->exists("browser-a1-t1"));
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  // The patterns run on into took_ms so that they match new webviews alone: a reused live view
  // logs navigated= between the outcome and the time.
  EXPECT_EQ(log.matching("outcome=opened took_ms").size(), 1u);
  EXPECT_EQ(log.matching("outcome=reopened took_ms").size(), 1u);
}

// Both failures come after the previous live view has made way, which is why t1 ends up parked and
// not live.
TEST(BrowserOpen, NoMainWindowAndAFailedCreateLeaveTheLiveSlotEmpty) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  rig.host->set_main_window(false);
  testing_support::LogCapture log;
  auto opened = rig.open("a1", "t2", "https://example.com/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "noMainWindow");
  EXPECT_FALSE(rig.live());
  EXPECT_EQ(rig.parked(), std::vector<std::string>{"a1/t1:warm"});
  EXPECT_EQ(log.matching("outcome=failed reason=noMainWindow").size(), 1u);
  rig.host->set_main_window(true);
  rig.host->fail_creates("no web process");
  opened = rig.open("a1", "t3", "https://example.com/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "createFailed");
  // No record is stored for a webview that could not be made, so the slot stays empty here too.
  EXPECT_FALSE(rig.live());
  EXPECT_EQ(log.matching("outcome=failed reason=createFailed took_ms=0 err=\"no web process\"").size(), 1u);
}

TEST(BrowserOpen, TheTitleRememberedForTheSamePageShowsAtOnce) {
  Rig rig;
  // The title is recorded under the label before any view exists, as it would be from an earlier
  // view of the tab.
  browser_view_update(rig.b().state, "browser-a1-t1", "https://example.com/", "Example Domain");
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  EXPECT_NE(rig.events_named("browser:state").back().find(R"("title":"Example Domain")"), std::string::npos);
  Rig other;
  // Same label but another page: showing this title would name the wrong page, so it starts empty.
  browser_view_update(other.b().state, "browser-a1-t1", "https://example.com/old", "Old");
  ASSERT_TRUE(other.open("a1", "t1", "https://example.com/"));
  EXPECT_NE(other.events_named("browser:state").back().find(R"("title":"")"), std::string::npos);
}

// A default port is dropped from the written form and another one kept. An IPv6 host keeps its
// brackets, user information stays in the text but not in the host, and a port above 65535 makes
// the whole URL invalid.
TEST(BrowserOpen, UrlsReadAsTheWebReadsThem) {
  struct Case {
    std::string text;
    std::optional<std::string> written;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"https://Example.COM", "https://example.com/", "example.com"},
      {"HTTP://example.com:80/a?b#c", "http://example.com/a?b#c", "example.com"},
      {"https://example.com:8443", "https://example.com:8443/", "example.com"},
      {"http://[::1]:3000/x", "http://[::1]:3000/x", "[::1]"},
      {"https://user@host.example/", "https://user@host.example/", "host.example"},
      {"https:///", std::nullopt, ""},
      {"https://exa mple.com/", std::nullopt, ""},
      {"https://example.com:99999/", std::nullopt, ""},
      {"relative/path", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_EQ(url.has_value(), c.written.has_value()) << c.text;
    if (url) {
      EXPECT_EQ(url->text, *c.written) << c.text;
    }
    // Text that does not parse gives an empty host and no error.
    EXPECT_EQ(url_host(c.text), c.host) << c.text;
  }
  EXPECT_EQ(log_host("about:blank"), "blank");
  EXPECT_EQ(log_host("nonsense"), "unknown");
  // about:blank has no host here; the word "blank" comes from log_host alone.
  EXPECT_EQ(url_host("about:blank"), "");
}

}  // namespace
}  // namespace browser
