// The Browser pane in the real window: an address typed and entered loads a
// page of a loopback site in the agent's tab, laid exactly over the pane's
// view area (read back as pixels of the display), also after the layout
// changes; back returns; switching agents parks the tab and coming back
// adopts it with its page; a file: address shows its refusal; a profile
// added in the picker and chosen opens a store of its own. The agent's view
// keeps its navigation and popup policy (a tab request only after a click),
// and the Ctrl chords typed in it (Ctrl+K, and a web editor's Ctrl+A, C,
// X, V and Z) are the page's own, while the interface keeps its editing keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/https_server.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/display_colour.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

// Xlib last: its macros (None, Bool, Status) would meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace window_test::browser_test {
namespace {

using namespace std::chrono_literals;
namespace keys = webdriver::keys;

constexpr Millis kEngineReady{90000};
constexpr Millis kStep{30000};

// The fixture's pages: one colour each, a title with the load's own number
// (a page loaded again gets a new one).
std::string fixture_page(std::string_view name, std::string_view colour) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><style>html,body{margin:0;height:100%;background:") +
         std::string(colour) + "}</style><script>window.load = Math.floor(Math.random() * 1e9);document.title = '" +
         std::string(name) + " ' + window.load;</script></head><body></body></html>";
}

struct Box {
  int x = -1, y = -1, width = 0, height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << "(" << b.x << ", " << b.y << ") " << b.width << "x" << b.height;
}

// Where the display shows exactly this colour: the smallest box around it.
Box colour_box(unsigned r, unsigned g, unsigned b) {
  const std::optional<ColourBox> found = colour_box_on_display(r, g, b);
  return found ? Box{found->x, found->y, found->width, found->height} : Box{};
}

// The display's most frequent colours, for a failure's message.
std::string display_colours() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::string("no display ") + (getenv("DISPLAY") ? getenv("DISPLAY") : "(DISPLAY unset)");
  const ::Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  XImage* image = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  std::map<unsigned long, int> counts;
  if (image) {
    for (int y = 0; y < attrs.height; y += 2)
      for (int x = 0; x < attrs.width; x += 2) ++counts[XGetPixel(image, x, y) & 0xffffff];
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  std::vector<std::pair<int, unsigned long>> order;
  for (auto [px, n] : counts) order.emplace_back(n, px);
  std::sort(order.rbegin(), order.rend());
  std::string out = std::to_string(attrs.width) + "x" + std::to_string(attrs.height) + ":";
  for (std::size_t i = 0; i < order.size() && i < 8; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %06lx*%d", order[i].second, order[i].first);
    out += buf;
  }
  return out;
}

// An element's rectangle in the page, in whole pixels.
Box page_box(webdriver::Session& page, std::string_view css) {
  auto got = page.execute(std::string("const r = document.querySelector('") + std::string(css) +
                          "').getBoundingClientRect(); const x = Math.round(r.left), y = Math.round(r.top);"
                          " return [x, y, Math.round(r.right) - x, Math.round(r.bottom) - y];");
  if (!got || !got->is_array() || got->as_array().size() != 4) return {};
  const auto& a = got->as_array();
  return Box{static_cast<int>(a[0].to_number<double>()), static_cast<int>(a[1].to_number<double>()),
             static_cast<int>(a[2].to_number<double>()), static_cast<int>(a[3].to_number<double>())};
}

// An agent's page that keeps every Ctrl chord from everything
// (preventDefault, stopPropagation).
constexpr std::string_view kKeeperPage =
    "<!doctype html><html><head><title>Keeper</title><script>"
    "const keep = (e) => { if (!e.ctrlKey || e.key === 'Control') return;"
    " e.preventDefault(); e.stopImmediatePropagation(); document.title = 'Keeper got ' + e.key; };"
    "addEventListener('keydown', keep, true); addEventListener('keyup', keep, true);"
    "</script></head><body style=\"margin:0;height:100vh;background:rgb(0,160,80)\"></body></html>";

// The display's keyboard layouts as `setxkbmap` sets them, put back to the
// display's own at the end (the display is every window's of the program).
struct Layout {
  explicit Layout(const std::string& layouts) { ok = std::system(("setxkbmap -layout " + layouts).c_str()) == 0; }
  ~Layout() { (void)std::system("setxkbmap -layout us"); }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  bool ok = false;
};

class BrowserPaneTest : public WindowTest {
 protected:
  webdriver::Session& page() { return window_->page(); }

  // The keeping page opened with the keys; then `keys` typed on the
  // display; the program quits (an ordinary quit with nothing to hold it).
  void quits_by(const std::string& keys, const std::string& layouts) {
    Options options;
    options.claude_env = {{"FAKE_CLAUDE_REPLY", "hello"}};
    ASSERT_NE(start(options), nullptr);
    testing_support::HttpsServer site;
    site.route("/keeper", testing_support::HttpAnswer{200, std::string(kKeeperPage), {{"Content-Type", "text/html"}}});
    ASSERT_TRUE(focus_green_page(site, "/keeper", "Keeper"));
    // the page has the keys: a chord of its own reaches it
    ASSERT_EQ(std::system("xdotool key ctrl+j >/dev/null 2>&1"), 0);
    ASSERT_EQ(wait_title("Keeper got j"), "Keeper got j") << window_->log();

    const Layout layout(layouts);
    ASSERT_TRUE(layout.ok) << layouts;
    const pid_t program = window_->program_pid();
    ASSERT_GT(program, 0);
    ASSERT_EQ(std::system(("xdotool key " + keys + " >/dev/null 2>&1").c_str()), 0);
    const auto gone = [&] {
      std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      const auto close = line.rfind(')');
      return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(gone()) << keys << " did not quit while the page had the keys\n" << window_->log();
  }

  // Opens the listed agent's pane on `site`'s page at `path` (titled
  // `title`, its body rgb(0,160,80)) and clicks into it on the display, so
  // that the page has the keys.
  ::testing::AssertionResult focus_green_page(testing_support::HttpsServer& site, const std::string& path,
                                              const std::string& title) {
    if (!wait_for_badge(page(), "ready", kEngineReady)) return ::testing::AssertionFailure() << "no ready engine";
    const fs::path folder = make_repository(place_.path());
    if (!type_project(page(), folder.string())) return ::testing::AssertionFailure() << "the project was not added";
    if (!page().wait_until([&]() -> webdriver::Result<bool> { return listed_agents().size() == 1; }, kStep, "an agent"))
      return ::testing::AssertionFailure() << "no agent listed";
    if (!open_pane(listed_agents().at(0))) return ::testing::AssertionFailure() << "no pane\n" << window_->log();
    if (!type_address(site.http_url(path))) return ::testing::AssertionFailure() << "the address was not typed";
    if (!wait_title(title).starts_with(title)) return ::testing::AssertionFailure() << "no page\n" << window_->log();
    Box view;
    for (int i = 0; i < 100 && view.width <= 0; ++i) {
      view = colour_box(0, 160, 80);
      if (view.width <= 0) std::this_thread::sleep_for(100ms);
    }
    if (view.width <= 0) return ::testing::AssertionFailure() << "the page is not shown: " << display_colours();
    const std::string focus = "xdotool mousemove " + std::to_string(view.x + view.width / 2) + " " +
                              std::to_string(view.y + view.height / 2) + " click 1 >/dev/null 2>&1";
    if (std::system(focus.c_str()) != 0) return ::testing::AssertionFailure() << "xdotool failed";
    return ::testing::AssertionSuccess();
  }

  // Where the display shows the page's (0, 0): a small box of a colour of
  // its own laid at the page's corner for a moment, found on the display.
  std::optional<std::pair<int, int>> page_origin() {
    if (!page().execute("const d = document.createElement('div'); d.id = 'origin-probe';"
                        "d.style.cssText = 'position:fixed;left:0;top:0;width:40px;height:30px;"
                        "background:rgb(255,0,255);z-index:99999'; document.body.appendChild(d); return true;")) {
      return std::nullopt;
    }
    std::optional<std::pair<int, int>> origin;
    for (int i = 0; i < 50 && !origin; ++i) {
      const Box shown = colour_box(255, 0, 255);
      if (shown.width == 40 && shown.height == 30) origin = std::pair{shown.x, shown.y};
      else std::this_thread::sleep_for(100ms);
    }
    (void)page().execute("document.getElementById('origin-probe').remove(); return true;");
    return origin;
  }

  // Waits until the display shows the colour exactly over the pane's view area.
  ::testing::AssertionResult shown_over_pane(unsigned r, unsigned g, unsigned b) {
    auto origin = page_origin();
    if (!origin) {
      return ::testing::AssertionFailure() << "the page's place on the display was not found; " << display_colours()
                                           << " bar " << page_box(page(), "#browser-bar");
    }
    Box want, seen;
    for (int i = 0; i < 100; ++i) {
      const Box view = page_box(page(), "#browser-view");
      want = Box{view.x + origin->first, view.y + origin->second, view.width, view.height};
      seen = colour_box(r, g, b);
      if (seen == want && want.width > 0) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "the page shows at " << seen << ", the pane's view area is at " << want
                                         << "; the display: " << display_colours();
  }

  webdriver::Result<void> type_address(std::string_view text) { return type_browser_address(page(), text); }

  // The active tab's title as the pane shows it, once it starts with `prefix`.
  std::string wait_title(std::string_view prefix) {
    std::string title;
    (void)page().wait_until(
        [&]() -> webdriver::Result<bool> {
          title = text_of(page(), "#browser-tabs [aria-selected=\"true\"]");
          return title.starts_with(prefix);
        },
        kStep, "the tab's title");
    return title;
  }

  std::vector<std::string> listed_agents() {
    auto got = page().execute("return [...document.querySelectorAll('#projects button.agent')].map((b) => b.dataset.agent);");
    std::vector<std::string> out;
    if (!got || !got->is_array()) return out;
    for (const auto& id : got->as_array()) {
      if (id.is_string()) out.emplace_back(id.as_string());
    }
    return out;
  }

  // The agent opened, and its pane with it: the pane it kept open comes
  // back by itself, a closed one is opened with Browser.
  ::testing::AssertionResult open_pane(const std::string& agent) {
    if (auto clicked = open_by_click(page(), agent); !clicked) return ::testing::AssertionFailure() << clicked.error().describe();
    if (attribute_of(page(), "#browser-toggle", "aria-pressed") != "true") {
      auto toggle = page().find("#browser-toggle");
      if (!toggle) return ::testing::AssertionFailure() << toggle.error().describe();
      if (auto clicked = page().click(*toggle); !clicked) return ::testing::AssertionFailure() << clicked.error().describe();
    }
    auto shown = page().wait_until(
        [&]() -> webdriver::Result<bool> { return displayed(page(), "#browser-pane"); }, kStep, "the Browser pane");
    if (!shown) return ::testing::AssertionFailure() << shown.error().describe();
    return ::testing::AssertionSuccess();
  }

  testing_support::TempDir place_{"vantory-browser-pane"};
};

// A profile added in the picker and chosen opens the agent's tab in a store
// of its own: the cookie the default profile's page set is not there.
TEST_F(BrowserPaneTest, AProfileAddedAndChosenInThePickerHasAStoreOfItsOwn) {
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", "hello"}};
  ASSERT_NE(start(options), nullptr);
  testing_support::HttpsServer site;
  // the page's title says whether the site's cookie was there; then it is
  const testing_support::HttpAnswer cookie_page{
      200,
      "<!doctype html><html><head><script>document.title = 'C ' + "
      "(document.cookie.includes('seen=1') ? 'shared' : 'fresh') + ' ' + Math.random();"
      "document.cookie = 'seen=1; max-age=3600; path=/';</script></head><body></body></html>",
      {{"Content-Type", "text/html"}}};
  site.route("/cookie", cookie_page);
  site.route("/cookie-again", cookie_page);
  ASSERT_TRUE(wait_for_badge(page(), "ready", kEngineReady));
  const fs::path folder = make_repository(place_.path());
  ASSERT_TRUE(type_project(page(), folder.string()));
  ASSERT_TRUE(page().wait_until([&]() -> webdriver::Result<bool> { return listed_agents().size() == 1; }, kStep, "an agent"));
  const std::string agent = listed_agents().at(0);
  ASSERT_TRUE(open_pane(agent)) << window_->log();

  // the default profile keeps the page's cookie
  ASSERT_TRUE(type_address(site.http_url("/cookie")));
  ASSERT_TRUE(wait_title("C fresh").starts_with("C fresh")) << window_->log();
  ASSERT_TRUE(type_address(site.http_url("/cookie-again")));
  ASSERT_TRUE(wait_title("C shared").starts_with("C shared")) << window_->log();

  // a profile added in the picker
  auto name = page().find("#browser-profile-name");
  ASSERT_TRUE(name);
  ASSERT_TRUE(page().click(*name));
  ASSERT_TRUE(page().send_keys(*name, "Work"));
  ASSERT_TRUE(page().click(*page().find("#browser-profile-add")));
  const std::string work = "[...document.getElementById('browser-profile').options].find((o) => o.textContent === 'Work')";
  ASSERT_TRUE(page().wait_until(
      [&]() -> webdriver::Result<bool> {
        auto got = page().execute("return Boolean(" + work + ");");
        return got && got->is_bool() && got->as_bool();
      },
      kStep, "the profile Work in the picker"))
      << window_->log();
  EXPECT_NE(window_->log().find("INFO browser.profile_added id="), std::string::npos);

  // chosen: the tab opens again on its page, in the new store, without the cookie
  ASSERT_TRUE(page().execute("const s = document.getElementById('browser-profile'); s.value = " + work +
                             ".value; s.dispatchEvent(new Event('change')); return true;"));
  ASSERT_TRUE(wait_title("C fresh").starts_with("C fresh")) << window_->log();
  EXPECT_NE(window_->log().find("INFO browser.profile_set agent=" + agent + " profile="), std::string::npos);
  auto chosen = page().execute("return document.getElementById('browser-profile').selectedOptions[0].textContent;");
  ASSERT_TRUE(chosen && chosen->is_string());
  EXPECT_EQ(std::string(chosen->as_string()), "Work");
}

TEST_F(BrowserPaneTest, AnAddressLoadsOverThePaneStepsBackAndIsAdoptedAfterAnotherAgent) {
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", "hello"}};
  ASSERT_NE(start(options), nullptr);
  // the fixture site, in the window's namespace
  testing_support::HttpsServer site;
  site.route("/a", testing_support::HttpAnswer{200, fixture_page("A", "rgb(0, 160, 80)"), {{"Content-Type", "text/html"}}});
  site.route("/b", testing_support::HttpAnswer{200, fixture_page("B", "rgb(20, 40, 200)"), {{"Content-Type", "text/html"}}});

  ASSERT_TRUE(wait_for_badge(page(), "ready", kEngineReady));
  const fs::path folder = make_repository(place_.path());
  ASSERT_TRUE(type_project(page(), folder.string()));
  ASSERT_TRUE(page().wait_until([&]() -> webdriver::Result<bool> { return listed_agents().size() == 1; }, kStep, "an agent"));
  const std::string project_id = attribute_of(page(), "li.project", "data-project");
  ASSERT_TRUE(click_in_list(page(), "#add-agent-" + project_id));
  ASSERT_TRUE(page().wait_until([&]() -> webdriver::Result<bool> { return listed_agents().size() == 2; }, kStep, "two agents"));
  const std::string first = listed_agents().at(1);
  const std::string second = listed_agents().at(0);

  ASSERT_TRUE(open_pane(first)) << window_->log();
  ASSERT_TRUE(type_address(site.http_url("/a")));
  const std::string title_a = wait_title("A ");
  ASSERT_TRUE(title_a.starts_with("A ")) << title_a << "\n" << window_->log();
  EXPECT_TRUE(shown_over_pane(0, 160, 80));

  // the layout changes, and then the window's size: the view follows the pane
  ASSERT_TRUE(page().execute("document.querySelector('.layout').style.gridTemplateColumns = '420px 1fr'; return true;"));
  EXPECT_TRUE(shown_over_pane(0, 160, 80));
  const Box before = page_box(page(), "#browser-view");
  const std::string pid = std::to_string(window_->program_pid());
  ASSERT_EQ(std::system(("xdotool search --onlyvisible --pid " + pid + " windowsize 1500 900 >/dev/null 2>&1 || "
                         "xdotool search --onlyvisible --name . windowsize 1500 900 >/dev/null 2>&1").c_str()), 0);
  ASSERT_TRUE(page().wait_until([&]() -> webdriver::Result<bool> { return page_box(page(), "#browser-view") != before; },
                                kStep, "the window's new size"));
  EXPECT_TRUE(shown_over_pane(0, 160, 80));

  ASSERT_TRUE(type_address(site.http_url("/b")));
  EXPECT_TRUE(wait_title("B ").starts_with("B "));
  EXPECT_TRUE(shown_over_pane(20, 40, 200));
  ASSERT_TRUE(page().wait_until([&]() -> webdriver::Result<bool> { return enabled(page(), "#browser-back"); }, kStep, "Back"));
  ASSERT_TRUE(page().click(*page().find("#browser-back")));
  EXPECT_TRUE(wait_title("A ").starts_with("A "));
  EXPECT_TRUE(shown_over_pane(0, 160, 80));

  // another agent: the tab is parked and its page gone from the display
  const std::size_t loads = site.requests_to("/a").size();
  const std::string back_title = text_of(page(), "#browser-tabs [aria-selected=\"true\"]");
  ASSERT_TRUE(open_pane(second));
  // the parking reaches the display a frame or so after the pane switched
  Box parked = colour_box(0, 160, 80);
  for (int i = 0; i < 50 && parked != Box{}; ++i) {
    std::this_thread::sleep_for(100ms);
    parked = colour_box(0, 160, 80);
  }
  EXPECT_EQ(parked, Box{}) << "a parked view is not shown";
  ASSERT_TRUE(open_pane(first));
  EXPECT_TRUE(shown_over_pane(0, 160, 80));
  EXPECT_EQ(text_of(page(), "#browser-tabs [aria-selected=\"true\"]"), back_title);
  EXPECT_EQ(site.requests_to("/a").size(), loads) << "adopted with its page, not loaded again";
  EXPECT_NE(window_->log().find("INFO browser.detain_adopt agent=" + first), std::string::npos) << window_->log();

  // a file: address shows its refusal, typed once the adopted view's address
  // is in the field (the field follows the view's address as it comes, over
  // what is typed meanwhile)
  const std::string adopted = site.http_url("/a");
  ASSERT_TRUE(page().wait_until(
      [&]() -> webdriver::Result<bool> {
        auto value = page().execute("return document.getElementById('browser-address').value;");
        if (!value) return std::unexpected(value.error());
        return value->is_string() && value->as_string() == adopted;
      },
      kStep, "the adopted view's address in the field"));
  ASSERT_TRUE(type_address("file:///etc/passwd"));
  ASSERT_TRUE(page().wait_until([&]() -> webdriver::Result<bool> { return displayed(page(), "#browser-error"); }, kStep,
                                "the refusal"));
  EXPECT_EQ(text_of(page(), "#browser-error"), "Only http and https addresses open in the browser.");
  EXPECT_NE(window_->log().find("reason=unsafeScheme"), std::string::npos);
}

// An agent's view opened from the page: a page script's window.open without
// a size reaches the page as "browser:popup"; its move to about:config is
// refused with a line, and its move to a file: URL, which WebKit stops
// before asking, leaves it on its page.
TEST_F(BrowserPaneTest, AnAgentsViewRefusesWhatItMayNotLoadAsksForATabOnlyAfterAClickAndLeavesCtrlKToThePage) {
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", "hello"}};
  ASSERT_NE(start(options), nullptr);
  testing_support::HttpsServer site;
  site.route("/b", testing_support::HttpAnswer{200, fixture_page("B", "rgb(20, 40, 200)"), {{"Content-Type", "text/html"}}});
  const std::string popped = site.http_url("/b");
  site.route("/popper",
             testing_support::HttpAnswer{200,
                                         "<!doctype html><html><head><title>Popper</title><script>"
                                         "setTimeout(() => { window.open('" + popped + "?early'); }, 300);"
                                         "let opened = false;"
                                         "addEventListener('click', () => { if (!opened) { opened = true; window.open('" + popped + "'); } });"
                                         "addEventListener('keydown', (e) => { if (e.ctrlKey && e.key === 'k') {"
                                         " e.preventDefault(); document.title = 'Popper got Ctrl+K'; } });"
                                         "setTimeout(() => { location.href = 'file:///etc/passwd'; }, 600);"
                                         "setTimeout(() => { location.href = 'about:config'; }, 900);"
                                         "</script></head><body style=\"background:rgb(0,160,80)\"></body></html>",
                                         {{"Content-Type", "text/html"}}});

  ASSERT_TRUE(wait_for_badge(page(), "ready", kEngineReady));
  ASSERT_TRUE(page().execute("window.__popups = []; window.vantory.listen('browser:popup', "
                             "({ payload }) => window.__popups.push(payload)); return true;"));
  const fs::path folder = make_repository(place_.path());
  ASSERT_TRUE(type_project(page(), folder.string()));
  ASSERT_TRUE(page().wait_until([&]() -> webdriver::Result<bool> { return listed_agents().size() == 1; }, kStep, "an agent"));
  const std::string agent = listed_agents().at(0);
  ASSERT_TRUE(open_pane(agent)) << window_->log();
  ASSERT_TRUE(type_address(site.http_url("/popper")));
  EXPECT_TRUE(wait_title("Popper").starts_with("Popper")) << window_->log();
  // a window.open without a gesture is refused; a click in the page, then one opens a tab
  ASSERT_TRUE(page().wait_until(
      [&]() -> webdriver::Result<bool> {
        return window_->log().find("outcome=refused reason=noGesture") != std::string::npos;
      },
      kStep, "the early window.open refused"))
      << window_->log();
  Box view;
  for (int i = 0; i < 100 && view.width <= 0; ++i) {
    view = colour_box(0, 160, 80);
    if (view.width <= 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(view.width, 0) << display_colours();
  const std::string click = "xdotool mousemove " + std::to_string(view.x + view.width / 2) + " " +
                            std::to_string(view.y + view.height / 2) + " click 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(click.c_str()), 0);

  std::string popups;
  ASSERT_TRUE(page().wait_until(
      [&]() -> webdriver::Result<bool> {
        auto got = page().execute("return JSON.stringify(window.__popups);");
        if (!got) return std::unexpected(got.error());
        popups = got->is_string() ? std::string(got->as_string()) : "";
        return popups != "[]" && !popups.empty();
      },
      kStep, "browser:popup"))
      << window_->log();
  EXPECT_EQ(popups, R"([{"agentId":")" + agent + R"(","url":")" + popped + R"("}])");
  ASSERT_TRUE(page().wait_until(
      [&]() -> webdriver::Result<bool> {
        return window_->log().find("INFO browser.nav_denied host=unknown scheme=about") != std::string::npos;
      },
      kStep, "the refused navigation"))
      << window_->log();
  EXPECT_NE(window_->log().find("INFO browser.popup agent=" + agent + " host=127.0.0.1 outcome=tab"), std::string::npos);
  std::this_thread::sleep_for(1000ms);
  // the request became the pane's second tab; the first kept its page
  EXPECT_TRUE(wait_title("B ").starts_with("B "));
  const std::string kept = text_of(page(), "#browser-tabs [role=\"tab\"]");
  EXPECT_TRUE(kept.starts_with("Popper")) << "the view kept its page: " << kept;

  // back on the first tab, a click in its page (which opens nothing more)
  // gives the view the keys: Ctrl+K is the web application's own
  auto first_tab = page().find("#browser-tabs [role=\"tab\"]");
  ASSERT_TRUE(first_tab) << first_tab.error().describe();
  ASSERT_TRUE(page().click(*first_tab));
  EXPECT_TRUE(wait_title("Popper").starts_with("Popper")) << window_->log();
  Box shown;
  for (int i = 0; i < 100 && shown.width <= 0; ++i) {
    shown = colour_box(0, 160, 80);
    if (shown.width <= 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(shown.width, 0) << display_colours();
  const std::string focus = "xdotool mousemove " + std::to_string(shown.x + shown.width / 2) + " " +
                            std::to_string(shown.y + shown.height / 2) + " click 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(focus.c_str()), 0);
  ASSERT_EQ(std::system("xdotool key ctrl+k >/dev/null 2>&1"), 0);
  EXPECT_EQ(wait_title("Popper got"), "Popper got Ctrl+K") << window_->log();
}

// A web editor's own chords: Ctrl+A, C, X, V and Z typed on the display in
// the agent's page reach its keydown handler (the window's Select All,
// Copy, ... would take them first); the interface's own editing keys still
// work in the interface's field.
TEST_F(BrowserPaneTest, CtrlChordsTypedInAnAgentsPageAreThePagesAndTheInterfaceKeepsItsEditingKeys) {
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", "hello"}};
  ASSERT_NE(start(options), nullptr);
  testing_support::HttpsServer site;
  site.route("/editor", testing_support::HttpAnswer{
                            200,
                            "<!doctype html><html><head><title>Editor</title><script>const seen = [];"
                            "addEventListener('keydown', (e) => { if (!e.ctrlKey || e.key === 'Control') return;"
                            " if ('acxvz'.includes(e.key)) e.preventDefault();"
                            " seen.push(e.key); document.title = 'Editor got ' + seen.join(''); });"
                            "</script></head><body style=\"margin:0;height:100vh;background:rgb(0,160,80)\"></body></html>",
                            {{"Content-Type", "text/html"}}});
  ASSERT_TRUE(focus_green_page(site, "/editor", "Editor"));
  // Ctrl+J, which the page leaves, reaches it once: what WebKit hands back goes to the window alone
  ASSERT_EQ(std::system("xdotool key ctrl+j ctrl+a ctrl+c ctrl+x ctrl+v ctrl+z >/dev/null 2>&1"), 0);
  EXPECT_EQ(wait_title("Editor got jacxvz"), "Editor got jacxvz") << window_->log();

  // the interface's field, clicked on the display: its Select All, Copy and
  // Paste are the interface's as before
  const auto origin = page_origin();
  ASSERT_TRUE(origin) << display_colours();
  ASSERT_TRUE(page().execute("const f = document.getElementById('browser-address'); f.value = 'kept';"
                             " f.dispatchEvent(new Event('input', {bubbles: true})); return true;"));
  const Box field = page_box(page(), "#browser-address");
  const std::string into = "xdotool mousemove " + std::to_string(origin->first + field.x + field.width / 2) + " " +
                           std::to_string(origin->second + field.y + field.height / 2) + " click 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(into.c_str()), 0);
  ASSERT_TRUE(page().wait_until(
      [&]() -> webdriver::Result<bool> {
        auto got = page().execute("return document.activeElement && document.activeElement.id;");
        return got && got->is_string() && got->as_string() == "browser-address";
      },
      kStep, "the address field focused"));
  ASSERT_EQ(std::system("xdotool key ctrl+a ctrl+c End ctrl+v >/dev/null 2>&1"), 0);
  std::string value;
  ASSERT_TRUE(page().wait_until(
      [&]() -> webdriver::Result<bool> {
        auto got = page().execute("return document.getElementById('browser-address').value;");
        value = got && got->is_string() ? std::string(got->as_string()) : "";
        return value == "keptkept";
      },
      kStep, "the field's own copy and paste"))
      << value;
  EXPECT_EQ(wait_title("Editor got"), "Editor got jacxvz") << "the page heard none of the interface's keys";
}

// The window's own chords run before a page's: a page that keeps every
// chord and has the keys still lets the person quit by keyboard.
TEST_F(BrowserPaneTest, CtrlQQuitsTheProgramWhileAPageThatPreventsItHasTheKeys) { quits_by("ctrl+q", "us"); }

// On a Cyrillic layout the key of Q gives "й": xdotool types it with the
// layout's second group locked (the key of Q, its group in the event's
// state), and it is Ctrl+Q still.
TEST_F(BrowserPaneTest, CtrlQOnACyrillicLayoutQuitsTheProgramWhileAPageThatPreventsItHasTheKeys) {
  quits_by("ctrl+Cyrillic_shorti", "us,ru");
}

// With the Cyrillic layout first and active, the key of Q gives "й" in the
// event's own group, and the Latin Q only in another: it is Ctrl+Q still.
TEST_F(BrowserPaneTest, CtrlQOnACyrillicFirstLayoutQuitsTheProgramWhileAPageThatPreventsItHasTheKeys) {
  quits_by("ctrl+Cyrillic_shorti", "ru,us");
}

}  // namespace
}  // namespace window_test::browser_test
