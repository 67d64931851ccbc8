// The browser commands through the dispatcher, on the recording host, over
// the plug-in's state: arguments, answers, and the events they leave.
#include "agents-plugin/page_commands/content/browser_commands/commands.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/page_commands/content/browser_commands/test_world.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace browser_commands_test {

using browser_commands_testing::BrowserWorld;

constexpr std::string_view kOpen =
    R"({"projectId":"p1","agentId":"a1","tabId":"t1","url":"https://example.com/","bounds":{"x":10,"y":20,"width":640.5,"height":480},"navigate":false})";

TEST(BrowserCommands, OpenPlaceStepReloadStopAndUnloadTheLiveView) {
  BrowserWorld w;
  EXPECT_EQ(w.call("browser_open", std::string(kOpen)), "ok null");
  auto view = w.host->view("browser-a1-t1");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->bounds, (browser::Rect{10, 20, 641, 480}));
  EXPECT_EQ(w.events("browser:state").size(), 1u);
  EXPECT_EQ(w.call("browser_load_state", R"({"agentId":"a1","tabId":"t1"})"),
            R"(ok {"committed":false,"loading":true,"failed":false})");
  EXPECT_EQ(w.call("browser_load_state", R"({"agentId":"a1","tabId":"t2"})"), "ok null");
  EXPECT_EQ(w.call("browser_set_bounds", R"({"agentId":"a1","bounds":[0,0,300,200]})"), "ok null");
  EXPECT_EQ(w.host->view("browser-a1-t1")->bounds, (browser::Rect{0, 0, 300, 200}));
  EXPECT_EQ(w.call("browser_history", R"({"agentId":"a1","tabId":"t1","delta":2})"), "err badDelta");
  EXPECT_EQ(w.call("browser_history", R"({"agentId":"a1","tabId":"t1","delta":-1})"), "ok null");
  EXPECT_EQ(w.call("browser_reload", R"({"agentId":"a1","tabId":"t1"})"), "ok null");
  EXPECT_EQ(w.call("browser_stop", R"({"agentId":"a1","tabId":"t1"})"), "ok null");
  EXPECT_EQ(w.host->calls().back(), "evaluate browser-a1-t1 window.stop()");
  EXPECT_EQ(w.call("browser_unload", R"({"agentId":"a1","reason":"tabSwitch"})"), "ok null");
  EXPECT_TRUE(w.host->exists("browser-a1-t1")) << "parked warm";
  EXPECT_EQ(w.call("browser_open", std::string(kOpen)), "ok null");
  EXPECT_EQ(w.host->creates_of("browser-a1-t1"), 1) << "adopted";
  EXPECT_EQ(w.call("browser_unload_orphan", "{}"), "ok null");
  EXPECT_FALSE(w.host->exists("browser-a1-t1")) << "orphans are not parked";
  EXPECT_EQ(w.call("browser_open", std::string(kOpen)), "ok null");
  EXPECT_EQ(w.call("browser_close_all", R"({"agentId":"a1"})"), "ok null");
  EXPECT_FALSE(w.host->exists("browser-a1-t1"));
}

TEST(BrowserCommands, TheFullscreenFlagGoesToTheLiveViewsPage) {
  BrowserWorld w;
  EXPECT_EQ(w.call("browser_open", std::string(kOpen)), "ok null");
  w.host->clear_calls();
  EXPECT_EQ(w.call("browser_fullscreen_flag", R"({"agentId":"a1","tabId":"t1","on":true})"), "ok null");
  ASSERT_EQ(w.host->calls().size(), 1u);
  // the live view's own setter, which only the page scripts' world can call
  EXPECT_TRUE(w.host->calls()[0].starts_with(
      "script browser-a1-t1 (function (f) { if (typeof f === \"function\") f(true); })(window[\"vantoryFullscreen_"));
  EXPECT_TRUE(w.host->calls()[0].ends_with("\"]);"));
  EXPECT_EQ(w.call("browser_fullscreen_flag", R"({"agentId":"a1","tabId":"t2","on":true})"), "ok null");
  EXPECT_EQ(w.host->calls().size(), 1u);
  EXPECT_EQ(w.call("browser_fullscreen_flag", R"({"agentId":"a1","tabId":"t1"})").substr(0, 45),
            "err invalid args `on` for command `browser_fu");
}

TEST(BrowserCommands, RefusalsAndArgumentErrors) {
  BrowserWorld w;
  EXPECT_EQ(w.call("browser_open", R"({"projectId":"p1","agentId":"a1","tabId":"t1","url":"file:///etc/passwd","bounds":[0,0,1,1],"navigate":false})"),
            "err unsafeScheme");
  EXPECT_EQ(w.call("browser_open", R"({"projectId":"p1","agentId":"zz","tabId":"t1","url":"https://x.example/","bounds":[0,0,1,1],"navigate":false})"),
            "err unknownAgent");
  EXPECT_EQ(w.call("browser_open", R"({"projectId":"p1","agentId":"a1","tabId":"t1","url":"https://x.example/","bounds":{"x":0,"y":0,"width":1},"navigate":false})"),
            "err invalid args `bounds` for command `browser_open`: missing field `height`");
  EXPECT_EQ(w.call("browser_open", R"({"projectId":"p1","agentId":"a1","tabId":"t1","url":"https://x.example/","bounds":[0,0,1,1]})"),
            "err invalid args `navigate` for command `browser_open`: command browser_open missing required key navigate");
  EXPECT_EQ(w.call("browser_history", R"({"agentId":"a1","tabId":"t1","delta":1.5})"),
            "err invalid args `delta` for command `browser_history`: invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(w.call("browser_history", R"({"agentId":"a1","tabId":"t1","delta":4294967296})"),
            "err invalid args `delta` for command `browser_history`: invalid value: integer `4294967296`, expected i32");
  EXPECT_TRUE(w.host->calls().empty());
}

TEST(BrowserCommands, TabsSyncAndSnapshot) {
  BrowserWorld w;
  EXPECT_EQ(w.call("browser_tabs_sync",
                   R"({"agentId":"a1","projectId":"p1","tabs":[{"id":"t1","url":"https://x.example/","title":"X","active":true,"extra":1},["t2","about:blank","B",false]]})"),
            "ok null");
  EXPECT_EQ(w.call("browser_tabs_snapshot", R"({"agentId":"a1"})"),
            R"(ok {"tabs":[{"id":"t1","url":"https://x.example/","title":"X","active":true},{"id":"t2","url":"about:blank","title":"B","active":false}],"held":[]})");
  EXPECT_EQ(w.call("browser_tabs_sync", R"({"agentId":"a1","projectId":"p1","tabs":[{"id":"t1","url":"u","title":"X"}]})"),
            "err invalid args `tabs` for command `browser_tabs_sync`: missing field `active`");
  EXPECT_EQ(w.call("browser_tabs_sync", R"({"agentId":"a1","projectId":"p1","tabs":[{"id":"t1","id":"t2","url":"u","title":"X","active":true}]})"),
            "err invalid args `tabs` for command `browser_tabs_sync`: duplicate field `id`");
  EXPECT_EQ(w.call("browser_tabs_snapshot", R"({"agentId":"a1"})").substr(0, 23), R"(ok {"tabs":[{"id":"t1",)")
      << "a refused sync stores nothing";
  EXPECT_EQ(w.call("browser_tabs_sync", R"({"agentId":"zz","projectId":"p1","tabs":[]})"), "err unknownAgent");
  EXPECT_EQ(w.call("browser_tabs_snapshot", R"({"agentId":"zz"})"), "err unknownAgent");
}

TEST(BrowserCommands, AnAgentsProfileIsChosenAndSavedAndOpensInItsStore) {
  BrowserWorld w;
  EXPECT_EQ(w.call("gui_set_browser_profile", R"({"projectId":"p1","agentId":"a1","profileId":"prof0001"})"),
            "err profileUnknown");
  {
    auto ws = w.state->store().workspace.lock();
    ws->projects[0].agents[0].ui_mode = workspace::UiMode::terminal;
  }
  EXPECT_EQ(w.call("gui_set_browser_profile", R"({"projectId":"p1","agentId":"a1","profileId":"default"})"),
            "err agentOwnedElsewhere");
  {
    auto ws = w.state->store().workspace.lock();
    ws->projects[0].agents[0].ui_mode = workspace::UiMode::gui;
  }
  EXPECT_EQ(w.call("gui_set_browser_profile", R"({"projectId":"p9","agentId":"a1","profileId":"default"})"),
            "err project not found");
  EXPECT_EQ(w.call("gui_set_browser_profile", R"({"projectId":"p1","agentId":"a9","profileId":"default"})"),
            "err agent not found");
  {
    auto guard = store::lock_for_write(w.state->store(), *w.state);
    ASSERT_TRUE(guard) << guard.error().text();
    guard->workspace().browser_profiles.push_back(workspace::BrowserProfile{"prof0001", "Work", {}});
    ASSERT_TRUE(store::save(*guard));
  }
  const std::string set = w.call("gui_set_browser_profile", R"({"projectId":"p1","agentId":"a1","profileId":"prof0001"})");
  ASSERT_TRUE(set.starts_with("ok {")) << set;
  EXPECT_NE(set.find(R"("browserProfileId":"prof0001")"), std::string::npos) << set;
  EXPECT_EQ(w.call("browser_open", std::string(kOpen)), "ok null");
  EXPECT_EQ(w.host->view("browser-a1-t1")->setup.store.text, browser::profile_store("prof0001").text);
}

}  // namespace browser_commands_test
