// The main window's navigation guard and the fullscreen flag.
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/nav_guard.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"

namespace browser {
namespace {

using browser_test::Rig;

// Drives the guard with a table of labels and URLs, then the fullscreen flag through a Rig whose
// host records the scripts it is asked to run. The guard's opener is a lambda that stores the URLs
// it gets, so the test sees both the verdict and what was handed on. The flag's script is checked
// as text first, and that same builder then gives the call expected from the live view.
TEST(NavGuard, TheInterfaceKeepsItsWindowAndWebPagesGoToTheSystemBrowser) {
  std::vector<std::string> opened;
  Opener opener = [&](std::string_view url) -> std::expected<void, std::string> {
    opened.emplace_back(url);
    return {};
  };
  struct Case {
    std::string label;
    std::string url;
    bool allowed;
    std::string line;  // the log line, if any
  };
  // Labels other than "main" pass with no log line, even for mailto. For "main", the logged host
  // is lower case while the opener gets the URL as it was written.
  const std::vector<Case> cases = {
      {"browser-a1-t1", "https://example.com/", true, ""},
      {"browser-shield-a1-t1", "mailto:x@example.com", true, ""},
      {"main", "vantory://localhost/index.html", true, ""},
      {"main", "https://Example.com/page?x=1", false, "INFO browser.stray_nav_denied host=example.com label=main"},
      {"main", "mailto:x@example.com", false, "INFO browser.stray_nav_denied label=main scheme=\"mailto\""},
      {"main", "file:///etc/passwd", false, "INFO browser.stray_nav_denied label=main scheme=\"file\""},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the count of one covers this row's line alone.
    testing_support::LogCapture log;
    EXPECT_EQ(on_main_window_navigation(c.label, c.url, opener), c.allowed) << c.label << " " << c.url;
    if (c.line.empty()) {
      EXPECT_TRUE(log.lines().empty()) << c.url;
    } else {
      EXPECT_EQ(log.matching(c.line).size(), 1u) << c.url;
    }
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://Example.com/page?x=1"}) << "the whole URL, once";

  testing_support::LogCapture log;
  // A failed opener changes the log, not the verdict: the navigation is still refused.
  Opener broken = [](std::string_view) -> std::expected<void, std::string> { return std::unexpected("ENOENT"); };
  EXPECT_FALSE(on_main_window_navigation("main", "http://a.example/", broken));
  EXPECT_EQ(log.matching("WARN browser.stray_nav_open_failed err=\"ENOENT\"").size(), 1u);
}

TEST(NavGuard, TheFullscreenFlagReachesTheLiveViewsPageOnly) {
  EXPECT_EQ(fullscreen_flag_script("tok", true),
            "(function (f) { if (typeof f === \"function\") f(true); })(window[\"vantoryFullscreen_tok\"]);");
  EXPECT_EQ(fullscreen_flag_script("tok", false),
            "(function (f) { if (typeof f === \"function\") f(false); })(window[\"vantoryFullscreen_tok\"]);");
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
  std::string token;
  {
    // The token is random per view, so it is copied from the live record, under its mutex.
    std::lock_guard lock(rig.b().state.live_mutex);
    token = rig.b().state.live->fullscreen_token;
  }
  rig.host->clear_calls();
  browser_fullscreen_flag(rig.b(), "a1", "t1", true);
  browser_fullscreen_flag(rig.b(), "a1", "t1", true);
  const std::string script = "script browser-a1-t1 " + fullscreen_flag_script(token, true);
  EXPECT_EQ(rig.host->calls(), (std::vector<std::string>{script, script})) << "twice asked, twice sent";
  // a tab in the background, or a tab without a view: nothing
  set_background_view(rig.b(), browser_test::record("a1", "t2"));
  // Drops what setting the background view recorded, so the empty list speaks of the two flag
  // calls.
  rig.host->clear_calls();
  browser_fullscreen_flag(rig.b(), "a1", "t2", true);
  browser_fullscreen_flag(rig.b(), "a2", "t1", true);
  EXPECT_TRUE(rig.host->calls().empty());
  testing_support::LogCapture log;
  rig.host->fail_evaluations("page gone");
  browser_fullscreen_flag(rig.b(), "a1", "t1", false);
  EXPECT_EQ(log.matching("WARN browser.fullscreen_flag_failed agent=a1 err=\"page gone\"").size(), 1u);
}

}  // namespace
}  // namespace browser
