// The menu, Close Window, the main window's close listener, the window mode
// and the reveal.
#include "app/menu.hpp"

#include <gtest/gtest.h>

#include "app/api/window_presence.hpp"
#include "kit/window_mode.hpp"
#include "testing/env_guard.hpp"
#include "testing/recording_app.hpp"

namespace menu_test {

using Kind = api::MenuItem::Kind;
using testing_support::EnvGuard;
using testing_support::KitLogCapture;
using testing_support::RecordingApp;

std::vector<Kind> kinds(const api::Submenu& submenu) {
  std::vector<Kind> out;
  for (const api::MenuItem& item : submenu.items) out.push_back(item.kind);
  return out;
}

TEST(Menu, HoldsTheSixSubmenusInOrder) {
  const api::Menu menu = shell::app_menu("Vantory");
  ASSERT_EQ(menu.submenus.size(), 6u);
  const std::vector<std::string> titles = {"Vantory", "File", "Edit", "View", "Window", "Help"};
  for (std::size_t i = 0; i < titles.size(); ++i) EXPECT_EQ(menu.submenus[i].title, titles[i]);
  EXPECT_EQ(kinds(menu.submenus[0]), (std::vector<Kind>{Kind::About, Kind::Separator, Kind::Services,
                                                         Kind::Separator, Kind::Hide, Kind::HideOthers,
                                                         Kind::Separator, Kind::Quit}));
  EXPECT_EQ(kinds(menu.submenus[1]), std::vector<Kind>{Kind::Custom});
  EXPECT_EQ(kinds(menu.submenus[2]), (std::vector<Kind>{Kind::Undo, Kind::Redo, Kind::Separator, Kind::Cut,
                                                         Kind::Copy, Kind::Paste, Kind::SelectAll}));
  EXPECT_EQ(kinds(menu.submenus[3]), std::vector<Kind>{Kind::Fullscreen});
  EXPECT_EQ(kinds(menu.submenus[4]),
            (std::vector<Kind>{Kind::Minimize, Kind::Maximize, Kind::Separator, Kind::Custom}));
  EXPECT_TRUE(menu.submenus[5].items.empty());
  EXPECT_EQ(menu.submenus[4].role, api::Submenu::Role::Window);
  EXPECT_EQ(menu.submenus[5].role, api::Submenu::Role::Help);
  EXPECT_EQ(menu.submenus[0].role, api::Submenu::Role::None);
}

TEST(Menu, FileAndWindowEndWithTheShellsCloseWindowItem) {
  const api::Menu menu = shell::app_menu("Vantory");
  std::size_t customs = 0;
  for (const api::Submenu& submenu : menu.submenus) {
    for (const api::MenuItem& item : submenu.items) {
      if (item.kind != Kind::Custom) continue;
      ++customs;
      EXPECT_EQ(&item, &submenu.items.back());
      EXPECT_EQ(item.id, "shell:close-window");
      EXPECT_EQ(item.title, "Close Window");
      EXPECT_EQ(item.accelerator, "CmdOrCtrl+Shift+W");
      EXPECT_TRUE(item.enabled);
    }
  }
  EXPECT_EQ(customs, 2u);
}

TEST(CloseWindow, ClosesTheFocusedWindowElseMainElseNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> windows;
    std::string focused;                // "" for none
    std::string failing_focus_question;  // a window whose is_focused fails
    std::string closed;                 // "" for none
  };
  const Case cases[] = {
      {"a focused popup", {"main", "popup-1"}, "popup-1", "", "popup-1"},
      {"focused main", {"main", "popup-1"}, "main", "", "main"},
      {"nothing focused", {"main", "popup-1"}, "", "", "main"},
      {"a failed question counts as no", {"main", "popup-1"}, "", "popup-1", "main"},
      {"no main", {"popup-1"}, "", "", ""},
      {"no windows", {}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    for (const std::string& label : c.windows) {
      auto w = app.add_window(label);
      w->set_visible(true);
      if (label == c.focused) w->set_focused(true);
      if (label == c.failing_focus_question) w->fail("is_focused", "gone");
    }
    shell::close_window_from_menu(app, "shell:close-window");
    for (const std::string& label : c.windows) {
      const auto calls = app.fake(label)->calls();
      const bool closed = std::find(calls.begin(), calls.end(), "close") != calls.end();
      EXPECT_EQ(closed, label == c.closed) << label;
    }
  }
}

TEST(CloseWindow, OtherItemsAreIgnoredAndAFailedCloseIsLogged) {
  RecordingApp app;
  auto main = app.add_window("main");
  shell::close_window_from_menu(app, "shell:close-windows");
  shell::close_window_from_menu(app, "close");
  EXPECT_TRUE(main->calls().empty());
  main->fail("close", "window main is gone");
  KitLogCapture lines;
  shell::close_window_from_menu(app, "shell:close-window");
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[vantory] WARN shell.close-window-failed err=window main is gone"});
}

TEST(CloseListener, OnlyAMainCloseRequestReachesTheShellState) {
  struct Hooks : shell::SettingsHooks {
    int closes = 0;
    void main_close_requested(api::App&) override { ++closes; }
  } hooks;
  RecordingApp app;
  auto main = app.add_window("main");
  auto other = app.add_window("other");
  shell::main_close_listener(app, *other, api::WindowEvent::CloseRequested, hooks);
  shell::main_close_listener(app, *main, api::WindowEvent::Destroyed, hooks);
  shell::main_close_listener(app, *main, api::WindowEvent::Focused, hooks);
  EXPECT_EQ(hooks.closes, 0);
  shell::main_close_listener(app, *main, api::WindowEvent::CloseRequested, hooks);
  EXPECT_EQ(hooks.closes, 1);
  EXPECT_TRUE(main->calls().empty());  // never refused, never acted on
}

TEST(WindowMode, RequestedModeFromTheTwoVariables) {
  using O = std::optional<std::string_view>;
  struct Case {
    O dev_window, hidden;
    std::optional<std::string> mode;
  };
  const Case cases[] = {
      {"  hidden  ", std::nullopt, "hidden"},
      {"background", "1", "background"},
      {"   ", "TRUE", "hidden"},
      {"\u00a0\t", "True", "hidden"},  // Unicode white space is trimmed too
      {std::nullopt, " true ", "hidden"},
      {std::nullopt, "1", "hidden"},
      {std::nullopt, "yes", std::nullopt},
      {std::nullopt, "0", std::nullopt},
      {std::nullopt, " 1 ", "hidden"},
      {std::nullopt, "01", std::nullopt},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"odd mode", std::nullopt, "odd mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.dev_window ? *c.dev_window : "-") << " / " << (c.hidden ? *c.hidden : "-"));
    EXPECT_EQ(window_mode::requested(c.dev_window, c.hidden), c.mode);
  }
}

TEST(WindowMode, TheEffectiveModeIsNormalAndLoggedOnce) {
  struct Case {
    std::optional<std::string> dev_window, hidden;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "[vantory] INFO window.mode mode=normal"},
      {std::nullopt, "1", "[vantory] WARN window.mode mode=normal requested=hidden overridden=releaseBuild"},
      {" background ", std::nullopt,
       "[vantory] WARN window.mode mode=normal requested=background overridden=releaseBuild"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EnvGuard dev("DEV_WINDOW", c.dev_window);
    EnvGuard hidden("WINDOW_HIDDEN", c.hidden);
    KitLogCapture lines;
    window_mode::Settled settled;
    EXPECT_EQ(settled.get(), window_mode::Mode::Normal);
    EXPECT_EQ(settled.get(), window_mode::Mode::Normal);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line});
  }
}

TEST(Reveal, FailedStepsAreLoggedAndNeverChangeTheOutcome) {
  testing_support::FakeWindow window("main");
  window.fail("show", "no show");
  window.fail("set_focus", "no focus");
  KitLogCapture lines;
  EXPECT_EQ(window_presence::reveal(window, window_mode::Mode::Normal), window_presence::Outcome::ShownFocused);
  EXPECT_EQ(window_presence::name(window_presence::Outcome::ShownFocused), "shownFocused");
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[vantory] WARN window.show failed err=no show",
                                                     "[vantory] WARN window.focus failed err=no focus"}));
  EXPECT_EQ(window.calls(), (std::vector<std::string>{"show", "set_focus"}));
}

}  // namespace menu_test
