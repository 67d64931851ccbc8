// The views' handlers on loads and titles, and the navigation rules they use.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/downloads.hpp"
#include "agents-plugin/agent_browser/browser/handlers.hpp"
#include "agents-plugin/agent_browser/browser/messages.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"
#include "agents-plugin/agent_browser/popups/popups.hpp"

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

TEST(BrowserHandlers, LoadableUrls) {
  for (auto url : {"https://x/", "HTTP://x/", "blob:https://x/1", "data:text/html,a", "about:blank", "about:srcdoc"}) {
    EXPECT_TRUE(is_loadable_url(url)) << url;
  }
  for (auto url : {"file:///etc/passwd", "about:config", "javascript:1", "ftp://x/", "nonsense", "about:blank#x"}) {
    EXPECT_FALSE(is_loadable_url(url)) << url;
  }
}

TEST(BrowserHandlers, LoadsAndTitlesUpdateTheRecordWhereverItIsAndEmitItsState) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  ViewHandlers h = view_handlers(rig.b(), "a1", "default");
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

TEST(BrowserHandlers, TheNavigationPolicyRefusesWithItsLineAndAFragmentChangeReachesAParkedRecord) {
  Rig rig;
  rig.b().services.app_url = "http://127.0.0.1:5173/index.html";
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/page"));
  ViewHandlers h = view_handlers(rig.b(), "a1", "default");
  ViewHandlers tool = tool_view_handlers(rig.b(), "a1");
  struct Case {
    const char* url;
    bool allowed;
    const char* line;  // the one line of a refusal
  };
  const Case cases[] = {
      {"about:blank", true, nullptr},
      {"about:srcdoc", true, nullptr},
      {"data:text/html,hi", true, nullptr},
      {"blob:https://example.com/1", true, nullptr},
      {"https://other.example/", true, nullptr},
      {"file:///etc/passwd", false, "INFO browser.nav_denied host=unknown scheme=file"},
      {"javascript:alert(1)", false, "INFO browser.nav_denied host=unknown scheme=javascript"},
      {"about:config", false, "INFO browser.nav_denied host=unknown scheme=about"},
      {"ftp://files.example/x", false, "INFO browser.nav_denied host=files.example scheme=ftp"},
      {"http://127.0.0.1:5173/other", false, "INFO browser.nav_denied host=127.0.0.1 reason=ownOrigin"},
      {"http://127.0.0.1:5174/", true, nullptr},
  };
  for (const Case& c : cases) {
    testing_support::LogCapture log;
    EXPECT_EQ(h.navigation("browser-a1-t1", c.url), c.allowed) << c.url;
    EXPECT_EQ(tool.navigation("browser-a1-t1", c.url), c.allowed) << c.url;
    const auto denied = log.matching("browser.nav_denied");
    if (c.line) {
      ASSERT_EQ(denied.size(), 1u) << c.url << ": the tool view's refusal is quiet";
      EXPECT_NE(denied[0].find(c.line), std::string::npos) << denied[0];
    } else {
      EXPECT_TRUE(denied.empty()) << c.url;
    }
  }
  // the record is untouched by any of them: none changed only its fragment
  EXPECT_EQ(browser_view_lookup(rig.b().state, "browser-a1-t1"), "https://example.com/page");

  // parked: a fragment change is stored at once, another page waits for its load
  ASSERT_TRUE(rig.open("a2", "t1", "https://two.example/"));
  rig.take_events();
  auto parked_url = [&] {
    std::lock_guard lock(rig.b().state.parked_mutex);
    return rig.b().state.parked.front().record.history.current;
  };
  EXPECT_TRUE(h.navigation("browser-a1-t1", "https://example.com/page#part"));
  EXPECT_EQ(parked_url(), "https://example.com/page#part");
  EXPECT_EQ(browser_view_lookup(rig.b().state, "browser-a1-t1"), "https://example.com/page#part");
  EXPECT_TRUE(h.navigation("browser-a1-t1", "https://example.com/elsewhere"));
  EXPECT_EQ(parked_url(), "https://example.com/page#part");

  // live: a fragment change emits the view's state once; the same again emits nothing
  ViewHandlers live = view_handlers(rig.b(), "a2", "default");
  EXPECT_TRUE(live.navigation("browser-a2-t1", "https://two.example/#a"));
  EXPECT_TRUE(live.navigation("browser-a2-t1", "https://two.example/#a"));
  const auto states = rig.events_named("browser:state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(states[0].find(R"("url":"https://two.example/#a")"), std::string::npos) << states[0];

  EXPECT_FALSE(is_app_origin(std::nullopt, "http://127.0.0.1:5173/"));
  EXPECT_TRUE(is_app_origin("https://app.example/", "https://app.example:443/x"));
  EXPECT_FALSE(is_app_origin("https://app.example/", "http://app.example/"));
}

TEST(BrowserHandlers, TitlesAreKeptTo200CharactersAndAnEmptyOneForgetsThePair) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  ViewHandlers h = view_handlers(rig.b(), "a1", "default");
  h.load("browser-a1-t1", true, "https://example.com/");
  std::string long_title;
  for (int i = 0; i < 201; ++i) long_title += (i % 2 == 0) ? "\xc3\xa9" : "x";  // two-byte and one-byte characters
  h.title("browser-a1-t1", long_title);
  const std::string kept = rig.b().state.remembered_titles.at("browser-a1-t1").second;
  EXPECT_EQ(kept, cut_title(long_title));
  EXPECT_EQ(kept.size(), 300u) << "100 two-byte and 100 one-byte characters";
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    EXPECT_EQ(rig.b().state.live->title, kept);
  }
  EXPECT_EQ(cut_title(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(cut_title(std::string(201, 'a')), std::string(200, 'a'));
  h.title("browser-a1-t1", "");
  EXPECT_FALSE(rig.b().state.remembered_titles.contains("browser-a1-t1"));
}

// The person's input in the view, as the page script reports it.
void person_acts(Rig& rig) {
  rig.now += std::chrono::milliseconds(1);
  std::string nonce;
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    nonce = rig.b().state.live->page_nonce;
  }
  on_page_marker(rig.b().state, "browser-a1-t1", nonce, rig.now);
}

// An action of the agent's in the page, as its page calls stamp it.
void agent_acts(Rig& rig) {
  rig.now += std::chrono::milliseconds(1);
  std::lock_guard lock(rig.b().state.live_mutex);
  rig.b().state.live->gesture_at = rig.now;
}

TEST(BrowserHandlers, NewWindowsBecomeTabsPopupsOrNothing) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  ViewHandlers h = view_handlers(rig.b(), "a1", "w1");
  ViewHandlers tool = tool_view_handlers(rig.b(), "a1");
  rig.take_events();
  rig.host->clear_calls();
  testing_support::LogCapture log;
  const WindowFeatures no_size;
  const WindowFeatures sized{std::pair<std::int64_t, std::int64_t>{400, 300}, std::pair<std::int64_t, std::int64_t>{5, 6}};

  // without a size: a tab of the agent's browser, no window
  person_acts(rig);
  h.new_window("browser-a1-t1", "https://docs.example/a", no_size);
  EXPECT_EQ(rig.events_named("browser:popup"),
            (std::vector<std::string>{R"({"agentId":"a1","url":"https://docs.example/a"})"}));
  EXPECT_EQ(log.matching("INFO browser.popup agent=a1 host=docs.example outcome=tab").size(), 1u);
  // other schemes are refused with or without a size
  person_acts(rig);
  h.new_window("browser-a1-t1", "file:///etc/passwd", no_size);
  h.new_window("browser-a1-t1", "data:text/html,x", sized);
  EXPECT_EQ(log.matching("outcome=refused").size(), 2u);
  EXPECT_TRUE(rig.host->calls().empty());

  // with a size: popup windows, labelled from one counter
  h.new_window("browser-a1-t1", "https://docs.example/b", sized);
  person_acts(rig);
  h.new_window("browser-a1-t1", "about:blank", sized);
  const auto calls = rig.host->calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string first = calls[0].substr(6, calls[0].find(' ', 6) - 6);
  ASSERT_TRUE(first.starts_with("popup-"));
  const auto n = std::stoull(first.substr(6));
  EXPECT_EQ(calls[0], fmt::format("popup popup-{} {} https://docs.example/b 400x300 at 5 6", n, profile_store("w1").text));
  EXPECT_EQ(calls[1].substr(0, calls[1].find(' ', 6)), fmt::format("popup popup-{}", n + 1));
  EXPECT_EQ(log.matching(fmt::format("outcome=window label=popup-{} window_mode=normal", n)).size(), 1u);
  const auto entries = popup_entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), PopupEntry{fmt::format("popup-{}", n), "w1"}), entries.end());

  // a window that cannot be built leaves the registry as it was
  person_acts(rig);
  rig.host->fail_popups("no display");
  const auto before = popup_entries();
  h.new_window("browser-a1-t1", "https://docs.example/c", sized);
  EXPECT_EQ(popup_entries(), before);
  EXPECT_EQ(log.matching("WARN browser.popup agent=a1 host=docs.example outcome=window_failed").size(), 1u);

  // a profile being deleted gets none
  person_acts(rig);
  ASSERT_TRUE(rig.b().state.begin_profile_delete("w1"));
  h.new_window("browser-a1-t1", "https://docs.example/d", sized);
  EXPECT_EQ(log.matching("outcome=refused reason=profileDeleting").size(), 1u);
  rig.b().state.end_profile_delete("w1", false);

  // a tool view asks the interface for a tab, quietly, and never for a window
  person_acts(rig);
  rig.take_events();
  rig.host->clear_calls();
  log.take();
  tool.new_window("browser-a1-t1", "about:blank", sized);
  tool.new_window("browser-a1-t1", "http://docs.example/e", sized);
  EXPECT_EQ(rig.events_named("browser:popup"),
            (std::vector<std::string>{R"({"agentId":"a1","url":"http://docs.example/e"})"}));
  EXPECT_TRUE(rig.host->calls().empty());
  EXPECT_TRUE(log.matching("browser.popup").empty());
  (void)take_profile_popups("w1");  // the registry is the process's

  // the agent's action: a tab of its own made from the request's page (the
  // opener keeps it), with the opener's page script and codes (WebKit runs
  // the opener's in it) in the opener's profile, parked, the agent's active
  // tab, told to the interface
  std::string opener_nonce;
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    opener_nonce = rig.b().state.live->page_nonce;
  }
  for (ViewHandlers* v : {&h, &tool}) {
    rig.now += kPopupBudgetWindow;
    rig.take_events();
    rig.host->clear_calls();
    log.take();
    agent_acts(rig);
    ASSERT_TRUE(v->admit_window("browser-a1-t1", "https://docs.example/f"));
    v->new_window("browser-a1-t1", "https://docs.example/f", no_size);
    const auto calls = rig.host->calls();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    ASSERT_TRUE(calls[0].starts_with("related browser-a1-")) << calls[0];
    const std::string label = calls[0].substr(8, calls[0].find(' ', 8) - 8);
    EXPECT_EQ(calls[0], "related " + label + " https://docs.example/f");
    EXPECT_EQ(calls[1], "conceal " + label);
    const std::string tab = label.substr(std::string("browser-a1-").size());
    EXPECT_EQ(tab.size(), 32u);
    const auto view = rig.host->view(label);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->setup.store.text, profile_store("default").text) << "the opener's profile";
    std::optional<ViewRecord> record;
    {
      std::lock_guard lock(rig.b().state.parked_mutex);
      for (const auto& p : rig.b().state.parked) {
        if (p.record.tab_id == tab) record = p.record;
      }
    }
    ASSERT_TRUE(record) << "parked";
    EXPECT_EQ(record->history.current, "https://docs.example/f");
    EXPECT_TRUE(record->loading);
    ASSERT_EQ(view->setup.user_scripts.size(), 1u);
    EXPECT_EQ(record->page_nonce, opener_nonce);
    EXPECT_NE(view->setup.user_scripts[0].find(opener_nonce), std::string::npos);
    const auto tabs = agent_tabs(rig.b(), "a1");
    ASSERT_FALSE(tabs.empty());
    EXPECT_EQ(tabs.back().id, tab);
    EXPECT_TRUE(tabs.back().active);
    EXPECT_EQ(std::count_if(tabs.begin(), tabs.end(), [](const McpTab& t) { return t.active; }), 1);
    const auto states = rig.events_named("browser:state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_NE(states[0].find("\"tabId\":\"" + tab + "\""), std::string::npos) << states[0];
    EXPECT_TRUE(rig.events_named("browser:popup").empty());
    EXPECT_EQ(log.matching("INFO browser.popup agent=a1 host=docs.example outcome=tab reason=agentGesture tab=" + tab +
                           " opener=kept").size(),
              v == &h ? 1u : 0u)
        << "a tool view's are quiet";
  }
}

// Who acted last in the view decides what a page's sized window.open becomes:
// a window of its own only after the person's input, at least the smallest
// size; a tab after the agent's action; one of either for each gesture.
TEST(BrowserHandlers, OnlyThePersonsInputOpensAWindowOneForEachGestureAndNoneTooSmall) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  ViewHandlers h = view_handlers(rig.b(), "a1", "default");
  testing_support::LogCapture log;
  auto size = [](std::int64_t w, std::int64_t ht) {
    return WindowFeatures{std::pair<std::int64_t, std::int64_t>{w, ht}, std::nullopt};
  };
  struct Request {
    std::string url;
    WindowFeatures features;
  };
  struct Case {
    std::string name;
    std::function<void(Rig&)> act;  // before the requests
    std::vector<Request> requests;  // all from that one gesture
    std::vector<std::string> windows;  // the host's popup calls, from the URL on
    std::vector<std::string> related;  // the host's related_view calls, by URL
    std::vector<std::string> tabs;     // the URLs of browser:popup
  };
  const std::vector<Case> cases{
      {"the person's click", person_acts, {{"https://docs.example/w", size(420, 300)}},
       {"https://docs.example/w 420x300"}, {}, {}},
      {"the agent's click", agent_acts, {{"https://docs.example/w", size(420, 300)}}, {}, {"https://docs.example/w"}, {}},
      {"the agent's click, no size", agent_acts, {{"https://docs.example/u", {}}}, {}, {"https://docs.example/u"}, {}},
      {"the agent's click on about:blank", agent_acts, {{"about:blank", size(420, 300)}}, {}, {}, {}},
      {"the agent's action after the person's", [](Rig& r) { person_acts(r); agent_acts(r); },
       {{"https://docs.example/w", size(420, 300)}}, {}, {"https://docs.example/w"}, {}},
      {"a tiny window and another", person_acts,
       {{"https://docs.example/tiny", size(1, 1)}, {"https://docs.example/w", size(420, 300)}},
       {"https://docs.example/tiny 200x150"}, {}, {}},
      {"a narrow window", person_acts, {{"https://docs.example/n", size(50, 600)}}, {"https://docs.example/n 200x600"}, {}, {}},
      {"three windows of one click", person_acts,
       {{"https://docs.example/1", size(420, 300)}, {"https://docs.example/2", size(420, 300)},
        {"https://docs.example/3", size(420, 300)}},
       {"https://docs.example/1 420x300"}, {}, {}},
      {"a tab, then a window of the same click", person_acts,
       {{"https://docs.example/t", {}}, {"https://docs.example/w", size(420, 300)}}, {}, {}, {"https://docs.example/t"}},
      {"two tabs of the agent's one click", agent_acts,
       {{"https://docs.example/1", {}}, {"https://docs.example/2", {}}}, {}, {"https://docs.example/1"}, {}},
      // a link's target: the host has no request's page to give
      {"the agent's click on a link",
       [](Rig& r) {
         r.host->fail_related_views("no window request is waiting");
         agent_acts(r);
       },
       {{"https://docs.example/l", {}}}, {}, {"https://docs.example/l"}, {"https://docs.example/l"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.now += kPopupBudgetWindow;
    rig.take_events();
    rig.host->clear_calls();
    c.act(rig);
    for (const auto& r : c.requests) {
      if (h.admit_window("browser-a1-t1", r.url)) h.new_window("browser-a1-t1", r.url, r.features);
    }
    std::vector<std::string> windows;
    std::vector<std::string> related;
    for (const auto& call : rig.host->calls()) {
      // "related <label> <url>"
      if (call.starts_with("related ")) {
        if (auto at = call.find(' ', 8); at != std::string::npos) related.push_back(call.substr(at + 1));
        continue;
      }
      if (!call.starts_with("popup ")) continue;
      // "popup <label> <store> <url> <w>x<h>..."
      const auto url_at = call.find(' ', call.find(' ', 6) + 1) + 1;
      const auto size_end = call.find(' ', call.find(' ', url_at) + 1);
      windows.push_back(call.substr(url_at, size_end == std::string::npos ? std::string::npos : size_end - url_at));
    }
    EXPECT_EQ(windows, c.windows);
    EXPECT_EQ(related, c.related);
    std::vector<std::string> tabs;
    for (const auto& e : rig.events_named("browser:popup")) {
      const auto at = e.find("\"url\":\"") + 7;
      tabs.push_back(e.substr(at, e.find('"', at) - at));
    }
    EXPECT_EQ(tabs, c.tabs);
  }
  EXPECT_EQ(log.matching("INFO browser.popup agent=a1 host=docs.example outcome=tab reason=agentGesture tab=").size(), 4u);
  (void)take_profile_popups("default");  // the registry is the process's
}

// In the tab the agent's click opened (from a tools' view too), the person's
// own input opens a window of its own, as in the first tab: one for the
// click, at least the smallest size, and said so.
TEST(BrowserHandlers, ThePersonsClickInATabTheAgentsClickOpenedOpensAWindow) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  ViewHandlers tool = tool_view_handlers(rig.b(), "a1");
  rig.host->clear_calls();
  agent_acts(rig);
  ASSERT_TRUE(tool.admit_window("browser-a1-t1", "https://docs.example/f"));
  tool.new_window("browser-a1-t1", "https://docs.example/f", WindowFeatures{});
  ASSERT_FALSE(rig.host->calls().empty());
  ASSERT_TRUE(rig.host->calls()[0].starts_with("related browser-a1-")) << rig.host->calls()[0];
  const std::string label = rig.host->calls()[0].substr(8, rig.host->calls()[0].find(' ', 8) - 8);
  const auto view = rig.host->view(label);
  ASSERT_TRUE(view);
  ViewHandlers tab = view->setup.handlers;
  std::string nonce;
  {
    std::lock_guard lock(rig.b().state.live_mutex);
    nonce = rig.b().state.live->page_nonce;
  }
  testing_support::LogCapture log;
  rig.take_events();
  rig.host->clear_calls();
  rig.now += std::chrono::milliseconds(1);
  on_page_marker(rig.b().state, label, nonce, rig.now);
  for (const auto& [url, w, h] : {std::tuple{"https://docs.example/one", 1, 1}, std::tuple{"https://docs.example/two", 420, 300}}) {
    const WindowFeatures f{std::pair<std::int64_t, std::int64_t>{w, h}, std::nullopt};
    if (tab.admit_window(label, url)) tab.new_window(label, url, f);
  }
  std::vector<std::string> popups;
  for (const auto& call : rig.host->calls()) {
    if (call.starts_with("popup ")) popups.push_back(call);
  }
  ASSERT_EQ(popups.size(), 1u) << ::testing::PrintToString(rig.host->calls());
  EXPECT_NE(popups[0].find("https://docs.example/one 200x150"), std::string::npos) << popups[0];
  EXPECT_TRUE(rig.events_named("browser:popup").empty()) << "no tab";
  EXPECT_EQ(log.matching("INFO browser.popup agent=a1 host=docs.example outcome=window label=").size(), 1u);
  (void)take_profile_popups("default");
}

TEST(BrowserHandlers, APageAsksForWindowsWithinABudgetAndGetsTabsAndWindowsOnlyAfterAGesture) {
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  ViewHandlers h = view_handlers(rig.b(), "a1", "default");
  ViewHandlers tool = tool_view_handlers(rig.b(), "a1");
  rig.take_events();
  testing_support::LogCapture log;
  // as the host asks: the budget first, for what is not a page message
  auto ask = [](ViewHandlers& v, const std::string& url, const WindowFeatures& features = {}) {
    if (!url.starts_with("https://vantory-marker.invalid/") && !v.admit_window("browser-a1-t1", url)) return;
    v.new_window("browser-a1-t1", url, features);
  };
  const WindowFeatures sized{std::pair<std::int64_t, std::int64_t>{420, 300}, std::pair<std::int64_t, std::int64_t>{0, 0}};

  // no gesture: refused, also in a tool's view, with a size as without one
  ask(h, "https://docs.example/a");
  ask(tool, "https://docs.example/b");
  EXPECT_TRUE(rig.events_named("browser:popup").empty());
  EXPECT_EQ(log.matching("INFO browser.popup agent=a1 host=docs.example outcome=refused reason=noGesture").size(), 1u);
  rig.now += kPopupBudgetWindow;
  rig.host->clear_calls();
  ask(h, "https://docs.example/sized", sized);
  ask(h, "about:blank", sized);
  EXPECT_TRUE(rig.host->calls().empty()) << "no window without a gesture";
  EXPECT_EQ(log.matching("INFO browser.popup agent=a1 host=docs.example outcome=refused reason=noGesture").size(), 2u);
  EXPECT_EQ(log.matching("INFO browser.popup agent=a1 host=unknown outcome=refused reason=noGesture").size(), 1u);

  // requests refused for want of a gesture spend none of the budget: a page
  // asking on load leaves the person's click a moment later its window
  rig.now += kPopupBudgetWindow;
  log.take();
  for (int i = 0; i < 10; ++i) ask(h, fmt::format("https://docs.example/load{}", i), sized);
  EXPECT_EQ(log.matching("reason=noGesture").size(), kPopupBudget) << "the refusals' lines have their budget";
  person_acts(rig);
  ask(h, "https://docs.example/clicked", sized);
  ASSERT_EQ(rig.host->calls().size(), 1u);
  EXPECT_NE(rig.host->calls()[0].find("https://docs.example/clicked 420x300"), std::string::npos);
  (void)take_profile_popups("default");

  // the tabs made from the requests' pages, by URL
  auto related = [&] {
    std::vector<std::string> urls;
    for (const auto& call : rig.host->calls()) {
      if (call.starts_with("related ")) urls.push_back(call.substr(call.find(' ', 8) + 1));
    }
    return urls;
  };
  // a click: a tab; once the gesture is older than the downloads' window, none again
  rig.now += kPopupBudgetWindow;
  rig.take_events();
  rig.host->clear_calls();
  agent_acts(rig);
  rig.now += kGestureWindow;
  ask(h, "https://docs.example/c");
  agent_acts(rig);
  rig.now += kGestureWindow + std::chrono::milliseconds(1);
  ask(h, "https://docs.example/d");
  EXPECT_EQ(related(), std::vector<std::string>{"https://docs.example/c"});

  // a loop of window.open, each after a click of the agent's: kPopupBudget
  // answers a window, the rest in one line after it
  rig.now += kPopupBudgetWindow;
  rig.host->clear_calls();
  log.take();
  for (int i = 0; i < 1000; ++i) {
    agent_acts(rig);
    ask(h, fmt::format("https://docs.example/{}", i));
    rig.now += std::chrono::milliseconds(4);  // 1000 in 5 s
  }
  EXPECT_EQ(related().size(), kPopupBudget);
  EXPECT_EQ(log.matching("browser.popup").size(), kPopupBudget);
  rig.now += kPopupBudgetWindow;
  ask(h, "https://docs.example/late");
  EXPECT_EQ(log.matching(fmt::format("INFO browser.popup agent=a1 outcome=throttled count={} window_s=10",
                                     1000 - kPopupBudget)).size(), 1u);
  EXPECT_EQ(log.matching("outcome=refused reason=noGesture").size(), 1u) << "the click is 10 s old now";

  // page messages never count: the page script's own markers go through
  for (int i = 0; i < 10; ++i) ask(h, "https://vantory-marker.invalid/__browser_paint?nonce=x");
  EXPECT_EQ(log.matching("throttled").size(), 1u);
}

}  // namespace
}  // namespace browser
