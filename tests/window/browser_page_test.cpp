// The Browser pane's own controls in the real window, against a loopback
// site of the test's own: the pane closed beside a conversation until
// Browser opens it (and closed again, the room given back); a link with a
// blank target clicked in the agent's page opens a tab in the pane; a
// download the page started without a click is offered Allow, shows its
// bytes while it runs and lands in the Downloads folder; a removed profile
// leaves the picker and its data folder. Escape typed in the agent's page
// leaves full screen, and is the page's out of it; a window.open with a size
// opens a popup window of that size (read from the display's windows), only
// after a click or a key, titled with its host and keeping its opener; a
// page calling window.open for ten seconds adds a few lines to the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/https_server.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/display_colour.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

// Xlib last: its macros (None, Bool, Status) would meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace window_test::browser_page_test {
namespace {

using namespace std::chrono_literals;
namespace keys = webdriver::keys;

constexpr Millis kEngineReady{90000};
constexpr Millis kStep{30000};

// The middle of where the display shows exactly this colour; none when it shows none.
std::optional<std::pair<int, int>> colour_centre(unsigned r, unsigned g, unsigned b) {
  const std::optional<ColourBox> box = colour_box_on_display(r, g, b);
  if (!box) return std::nullopt;
  return std::pair{box->x + (box->width - 1) / 2, box->y + (box->height - 1) / 2};
}

// The box where the display shows exactly this colour; none when it shows none.
using Shown = ColourBox;
std::optional<Shown> colour_box(unsigned r, unsigned g, unsigned b) { return colour_box_on_display(r, g, b); }

// Their sizes, as "WxH".
std::vector<std::string> shown_window_sizes(pid_t pid) {
  std::vector<std::string> out;
  for (const ShownWindow& w : shown_windows(pid)) out.push_back(std::to_string(w.width) + "x" + std::to_string(w.height));
  return out;
}

// The display's size in its pixels.
std::pair<int, int> display_size() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {0, 0};
  const std::pair<int, int> size{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  XCloseDisplay(d);
  return size;
}

double width_of(webdriver::Session& page, std::string_view css) {
  auto got = page.execute("return document.querySelector('" + std::string(css) + "').getBoundingClientRect().width;");
  return got && got->is_number() ? got->to_number<double>() : -1;
}

// The profile folders WebKit keeps under the HOME (each profile's store is
// a folder named by its id under a "WebsiteDataStore" folder).
std::vector<fs::path> store_folders(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec) && it->path().parent_path().filename() == "WebsiteDataStore") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class BrowserPageTest : public WindowTest {
 protected:
  webdriver::Session& page() { return window_->page(); }

  // The window with one project and its agent open in the conversation.
  ::testing::AssertionResult open_agent() {
    Options options;
    options.claude_env = {{"FAKE_CLAUDE_REPLY", "hello"}};
    if (!start(options)) return ::testing::AssertionFailure() << "no window";
    if (auto ready = wait_for_badge(page(), "ready", kEngineReady); !ready)
      return ::testing::AssertionFailure() << ready.error().describe();
    const fs::path folder = make_repository(place_.path());
    if (auto typed = type_project(page(), folder.string()); !typed) return ::testing::AssertionFailure() << typed.error().describe();
    auto listed = page().wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page()).size() == 1; },
                                    kStep, "the project's agent");
    if (!listed) return ::testing::AssertionFailure() << listed.error().describe();
    agent_ = listed_agent_ids(page()).front();
    if (auto opened = open_by_click(page(), agent_); !opened) return ::testing::AssertionFailure() << opened.error().describe();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult click(std::string_view css) {
    auto found = page().find(css);
    if (!found) return ::testing::AssertionFailure() << css << ": " << found.error().describe();
    if (auto clicked = page().click(*found); !clicked) return ::testing::AssertionFailure() << css << ": " << clicked.error().describe();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult wait_for(std::string_view what, std::function<bool()> done) {
    auto got = page().wait_until([&]() -> webdriver::Result<bool> { return done(); }, kStep, what);
    if (!got) return ::testing::AssertionFailure() << got.error().describe() << "\n" << window_->log();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult open_pane() {
    if (auto clicked = click("#browser-toggle"); !clicked) return clicked;
    return wait_for("the Browser pane", [&] { return displayed(page(), "#browser-pane"); });
  }

  ::testing::AssertionResult type_address(const std::string& text) {
    if (auto typed = type_browser_address(page(), text); !typed) {
      return ::testing::AssertionFailure() << "typing the address: " << typed.error().describe();
    }
    return ::testing::AssertionSuccess();
  }

  std::string selected_tab() { return text_of(page(), "#browser-tabs [aria-selected=\"true\"]"); }

  // A click of the display in the middle of where it shows the colour, as a
  // person's: the agent's view under it takes the keys.
  ::testing::AssertionResult click_colour(unsigned r, unsigned g, unsigned b) {
    std::optional<std::pair<int, int>> at;
    if (auto found = wait_for("the colour on the display", [&] { return (at = colour_centre(r, g, b)).has_value(); }); !found)
      return found;
    const std::string move = "xdotool mousemove " + std::to_string(at->first) + " " + std::to_string(at->second) +
                             " click 1 >/dev/null 2>&1";
    if (std::system(move.c_str()) != 0) return ::testing::AssertionFailure() << move;
    return ::testing::AssertionSuccess();
  }

  static ::testing::AssertionResult key(std::string_view name) {
    const std::string line = "xdotool key " + std::string(name) + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) return ::testing::AssertionFailure() << line;
    return ::testing::AssertionSuccess();
  }

  bool fullscreen() {
    auto got = page().execute("return document.getElementById('browser-pane').classList.contains('fullscreen');");
    return got && got->is_bool() && got->as_bool();
  }

  testing_support::TempDir place_{"vantory-browser-page"};
  std::string agent_;
};

// Closed beside the conversation until Browser opens it; a blank-target link
// clicked in the agent's page (a click of the display, as a person's) opens
// a tab in the pane; closed again, the conversation has its room back.
TEST_F(BrowserPageTest, ThePaneOpensWhenAskedALinkToANewTabOpensATabAndClosingGivesTheRoomBack) {
  // the site after the window: it listens in the window's network namespace
  ASSERT_TRUE(open_agent());
  testing_support::HttpsServer site;
  site.route("/b", testing_support::HttpAnswer{
                       200, "<!doctype html><title>B page</title><body style=\"background:rgb(20,40,200)\"></body>",
                       {{"Content-Type", "text/html"}}});
  const std::string target = site.http_url("/b");
  site.route("/links", testing_support::HttpAnswer{
                           200,
                           "<!doctype html><title>Links</title><body style=\"margin:0\"><a target=\"_blank\" href=\"" +
                               target + "\" style=\"position:fixed;inset:0;display:block;background:rgb(0,160,80)\">B</a></body>",
                           {{"Content-Type", "text/html"}}});
  ASSERT_TRUE(wait_for("the conversation", [&] { return displayed(page(), "#conversation"); }));
  EXPECT_FALSE(displayed(page(), "#browser-pane")) << "the pane waits until it is used";
  EXPECT_EQ(attribute_of(page(), "#browser-toggle", "aria-pressed"), "false");
  const double whole = width_of(page(), "#conversation");
  EXPECT_GE(whole, 0.95 * width_of(page(), ".main")) << "the conversation has the room";

  ASSERT_TRUE(open_pane());
  EXPECT_LT(width_of(page(), "#conversation"), 0.8 * whole);
  ASSERT_TRUE(type_address(site.http_url("/links")));
  ASSERT_TRUE(wait_for("the links page", [&] { return selected_tab() == "Links"; }));
  std::optional<std::pair<int, int>> link;
  ASSERT_TRUE(wait_for("the link on the display", [&] { return (link = colour_centre(0, 160, 80)).has_value(); }));
  const std::string move = "xdotool mousemove " + std::to_string(link->first) + " " + std::to_string(link->second) +
                           " click 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(move.c_str()), 0);
  ASSERT_TRUE(wait_for("a second tab with the link's page", [&] {
    auto count = page().execute("return document.querySelectorAll('#browser-tabs [role=tab]').length;");
    return count && count->is_number() && count->to_number<double>() == 2 && selected_tab() == "B page";
  }));
  EXPECT_NE(window_->log().find("INFO browser.popup agent=" + agent_ + " host=127.0.0.1 outcome=tab"), std::string::npos);
  EXPECT_EQ(site.requests_to("/b").size(), 1u);

  ASSERT_TRUE(click("#browser-close"));
  ASSERT_TRUE(wait_for("the pane closed", [&] { return !displayed(page(), "#browser-pane"); }));
  ASSERT_TRUE(wait_for("the conversation's room back", [&] { return width_of(page(), "#conversation") >= 0.99 * whole; }));
  EXPECT_EQ(colour_centre(20, 40, 200), std::nullopt) << "the closed pane's view is not shown";
}

// A page that starts a download by itself is blocked; Allow has it asked for
// again: its line shows the bytes written while the site holds the rest, and
// the file lands whole in ~/Downloads.
TEST_F(BrowserPageTest, ABlockedDownloadIsAllowedShowsItsProgressAndLandsInTheDownloadsFolder) {
  // the site after the window: it listens in the window's network namespace
  ASSERT_TRUE(open_agent());
  testing_support::HttpsServer site;
  const std::string body(1 << 20, 'v');
  site.put_file("big.bin", body);
  site.route("/dl", testing_support::HttpAnswer{
                        200,
                        "<!doctype html><title>Downloader</title><script>setTimeout(() => {"
                        " location.href = '/attachment/release/big.bin'; }, 200);</script>",
                        {{"Content-Type", "text/html"}}});
  ASSERT_TRUE(open_pane());
  ASSERT_TRUE(type_address(site.http_url("/dl")));
  const std::string blocked = "#browser-downloads li[data-outcome=\"blocked\"] button[data-action=\"download-allow\"]";
  ASSERT_TRUE(wait_for("the blocked download's Allow", [&] { return displayed(page(), blocked); }));
  EXPECT_NE(text_of(page(), "#browser-downloads li").find("big.bin"), std::string::npos);
  ASSERT_TRUE(click(blocked));
  const std::string running = "#browser-downloads li[data-outcome=\"started\"] .state";
  auto folder_listing = [&] {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(window_->home() / "Downloads", ec)) {
      out += e.path().filename().string() + " " + std::to_string(e.is_regular_file() ? e.file_size() : 0) + "; ";
    }
    return out;
  };
  ASSERT_TRUE(wait_for("the bytes the site sent before it held the rest",
                       [&] { return text_of(page(), running) == "downloading, 64 KB"; }))
      << text_of(page(), "#browser-downloads") << "\nDownloads: " << folder_listing();
  site.put_file("release", "");
  ASSERT_TRUE(wait_for("the download saved", [&] {
    return displayed(page(), "#browser-downloads li[data-outcome=\"finished\"]");
  })) << text_of(page(), "#browser-downloads");
  const fs::path saved = window_->home() / "Downloads" / "big.bin";
  EXPECT_EQ(attribute_of(page(), "#browser-downloads li[data-outcome=\"finished\"]", "title"), saved.string());
  std::error_code ec;
  EXPECT_EQ(fs::file_size(saved, ec), body.size()) << saved;
  EXPECT_NE(window_->log().find("INFO browser.download agent=" + agent_ + " host=127.0.0.1 outcome=finished bytes=1048576"),
            std::string::npos)
      << window_->log();
}

// A profile the agent used, removed from the pane: gone from the picker and
// its store's folder gone from the disk; the agent is back on Default.
TEST_F(BrowserPageTest, ARemovedProfileLeavesThePickerAndItsDataFolder) {
  // the site after the window: it listens in the window's network namespace
  ASSERT_TRUE(open_agent());
  testing_support::HttpsServer site;
  site.route("/a", testing_support::HttpAnswer{
                       200, "<!doctype html><title>A page</title><script>localStorage.setItem('k', 'v');</script>",
                       {{"Content-Type", "text/html"}}});
  ASSERT_TRUE(open_pane());
  ASSERT_TRUE(wait_for("the profile controls", [&] { return displayed(page(), "#browser-profile-name"); }));
  auto name = page().find("#browser-profile-name");
  ASSERT_TRUE(name);
  ASSERT_TRUE(page().click(*name));
  ASSERT_TRUE(page().send_keys(*name, "Work"));
  ASSERT_TRUE(click("#browser-profile-add"));
  const std::string work = "[...document.getElementById('browser-profile').options].find((o) => o.textContent === 'Work')";
  auto listed = [&] {
    auto got = page().execute("return Boolean(" + work + ");");
    return got && got->is_bool() && got->as_bool();
  };
  ASSERT_TRUE(wait_for("Work in the picker", listed));
  ASSERT_TRUE(page().execute("const s = document.getElementById('browser-profile'); s.value = " + work +
                             ".value; s.dispatchEvent(new Event('change')); return true;"));
  ASSERT_TRUE(wait_for("Remove offered for Work", [&] { return displayed(page(), "#browser-profile-remove"); }));
  const std::vector<fs::path> before = store_folders(window_->home());
  ASSERT_TRUE(type_address(site.http_url("/a")));
  ASSERT_TRUE(wait_for("the page in Work", [&] { return selected_tab() == "A page"; }));
  std::vector<fs::path> work_store;
  ASSERT_TRUE(wait_for("Work's store folder", [&] {
    work_store.clear();
    for (const auto& f : store_folders(window_->home())) {
      if (std::find(before.begin(), before.end(), f) == before.end()) work_store.push_back(f);
    }
    return work_store.size() == 1;
  })) << "folders before: " << before.size();

  ASSERT_TRUE(click("#browser-profile-remove"));
  ASSERT_TRUE(wait_for("the question", [&] { return displayed(page(), "#browser-profile-remove-confirm"); }));
  EXPECT_NE(text_of(page(), "#browser-profile-confirm-text").find("Work"), std::string::npos);
  ASSERT_TRUE(click("#browser-profile-remove-confirm"));
  ASSERT_TRUE(wait_for("Work gone from the picker", [&] { return !listed(); }));
  EXPECT_FALSE(fs::exists(work_store.front())) << work_store.front();
  EXPECT_NE(window_->log().find("INFO browser.profile_removed id="), std::string::npos) << window_->log();
  auto chosen = page().execute("return document.getElementById('browser-profile').value;");
  ASSERT_TRUE(chosen && chosen->is_string());
  EXPECT_EQ(std::string(chosen->as_string()), "default");
  EXPECT_FALSE(displayed(page(), "#browser-error")) << text_of(page(), "#browser-error");
}

// Full screen, Escape typed in the agent's page leaves it and the page
// never sees it; out of full screen Escape is the page's. A window.open
// with a size, from a key typed in the page, opens a window of that size.
TEST_F(BrowserPageTest, EscapeInTheAgentsPageLeavesFullScreenAndASizedWindowOpenIsAPopupOfThatSize) {
  // the site after the window: it listens in the window's network namespace
  ASSERT_TRUE(open_agent());
  testing_support::HttpsServer site;
  site.route("/pop", testing_support::HttpAnswer{
                         200, "<!doctype html><title>Popup</title><body style=\"background:rgb(200,30,120)\"></body>",
                         {{"Content-Type", "text/html"}}});
  const std::string pop = site.http_url("/pop");
  site.route("/keys", testing_support::HttpAnswer{
                          200,
                          "<!doctype html><title>Keys</title><body style=\"margin:0;height:100vh;background:rgb(0,160,80)\">"
                          "<script>let escapes = 0; addEventListener('keydown', (e) => {"
                          " if (e.key === 'Escape') document.title = 'Keys got Escape ' + (++escapes);"
                          " if (e.key === 'p') window.open('" + pop + "', '', 'width=400,height=300'); });"
                          "</script></body>",
                          {{"Content-Type", "text/html"}}});
  ASSERT_TRUE(open_pane());
  ASSERT_TRUE(type_address(site.http_url("/keys")));
  ASSERT_TRUE(wait_for("the keys page", [&] { return selected_tab() == "Keys"; }));
  std::optional<Shown> beside;
  ASSERT_TRUE(wait_for("the page beside the conversation", [&] { return (beside = colour_box(0, 160, 80)).has_value(); }));

  ASSERT_TRUE(click("#browser-fullscreen"));
  ASSERT_TRUE(wait_for("the pane in full screen", [&] { return fullscreen(); }));
  ASSERT_TRUE(wait_for("the page over the window", [&] {
    const auto now = colour_box(0, 160, 80);
    return now && now->width > beside->width;
  }));
  ASSERT_TRUE(click_colour(0, 160, 80));
  ASSERT_TRUE(key("Escape"));
  ASSERT_TRUE(wait_for("full screen left", [&] { return !fullscreen(); }));
  EXPECT_EQ(attribute_of(page(), "#browser-fullscreen", "aria-pressed"), "false");
  EXPECT_TRUE(displayed(page(), "#browser-pane")) << "the pane stays, beside the conversation";
  ASSERT_TRUE(wait_for("the page beside the conversation again", [&] {
    const auto now = colour_box(0, 160, 80);
    return now && now->width == beside->width;
  }));

  // out of full screen the page has its Escape
  ASSERT_TRUE(click_colour(0, 160, 80));
  ASSERT_TRUE(key("Escape"));
  ASSERT_TRUE(wait_for("the page's own Escape", [&] { return selected_tab() == "Keys got Escape 1"; }))
      << "the Escape in full screen never reached the page: " << selected_tab();

  const std::vector<std::string> before = shown_window_sizes(window_->program_pid());
  ASSERT_TRUE(key("p"));
  std::vector<std::string> after;
  ASSERT_TRUE(wait_for("a popup window", [&] {
    after = shown_window_sizes(window_->program_pid());
    return after.size() > before.size();
  })) << "windows before: " << ::testing::PrintToString(before);
  EXPECT_EQ(std::count(after.begin(), after.end(), "400x300"), std::count(before.begin(), before.end(), "400x300") + 1)
      << ::testing::PrintToString(before) << " then " << ::testing::PrintToString(after);
  ASSERT_TRUE(wait_for("the popup's page", [&] { return site.requests_to("/pop").size() == 1; }));
  EXPECT_NE(window_->log().find("INFO browser.popup agent=" + agent_ + " host=127.0.0.1 outcome=window label=popup-"),
            std::string::npos)
      << window_->log();
  EXPECT_EQ(selected_tab(), "Keys got Escape 1") << "the agent's tab kept its page";
}

// A sized window.open the page makes by itself as it loads opens no
// window; after a click in the page one opens, within the screen and titled
// with the host it shows. It is the page's own window: the sign-in page in
// it reaches its opener with postMessage, and an empty window the page
// writes into shows what was written.
TEST_F(BrowserPageTest, ASizedWindowOpenWaitsForAClickAndItsWindowIsThePagesOwn) {
  // the site after the window: it listens in the window's network namespace
  ASSERT_TRUE(open_agent());
  testing_support::HttpsServer site;
  site.route("/signin", testing_support::HttpAnswer{
                            200,
                            "<!doctype html><title>Sign in</title><body style=\"margin:0;background:rgb(200,30,120)\">"
                            "<script>opener.postMessage('signed in', '*');</script></body>",
                            {{"Content-Type", "text/html"}}});
  const std::string signin = site.http_url("/signin");
  site.route("/opener", testing_support::HttpAnswer{
                            200,
                            "<!doctype html><title>Opener</title><body style=\"margin:0;height:100vh;background:rgb(0,160,80)\">"
                            "<script>const features = 'width=420,height=300,left=0,top=0'; let popup = null, clicks = 0;"
                            "addEventListener('message', (e) => { document.title = 'Opener heard ' + e.data; });"
                            "addEventListener('load', () => { window.open('" + signin + "?early', '', features); });"
                            "addEventListener('click', () => { clicks++;"
                            " if (clicks === 1) popup = window.open('" + signin + "', '', features);"
                            " if (clicks !== 2) return; popup.close();"
                            " const w = window.open('', '', 'width=360,height=240');"
                            " w.document.write('<body style=\"margin:0;background:rgb(30,90,220)\">"
                            "<p style=\"font:bold 64px sans-serif;color:rgb(255,220,0)\">Written</p></body>');"
                            " w.document.close(); });"
                            "</script></body>",
                            {{"Content-Type", "text/html"}}});
  ASSERT_TRUE(open_pane());
  const pid_t program = window_->program_pid();
  const std::size_t windows_before = shown_windows(program).size();
  ASSERT_TRUE(type_address(site.http_url("/opener")));
  ASSERT_TRUE(wait_for("the opener", [&] { return selected_tab() == "Opener"; }));
  // as it loaded, without a click: refused, and nothing was made for it
  ASSERT_TRUE(wait_for("the window.open of the load refused", [&] {
    return window_->log().find("INFO browser.popup agent=" + agent_ + " host=127.0.0.1 outcome=refused reason=noGesture") !=
           std::string::npos;
  }));
  EXPECT_EQ(shown_windows(program).size(), windows_before);
  EXPECT_TRUE(site.requests_to("/signin").empty());

  // a click: one window, within the screen, titled with its host
  ASSERT_TRUE(click_colour(0, 160, 80));
  const auto first_click = std::chrono::steady_clock::now();
  std::optional<ShownWindow> popup;
  auto find_popup = [&](int width, int height) {
    popup.reset();
    for (const ShownWindow& w : shown_windows(program)) {
      if (w.width == width && w.height == height) popup = w;
    }
    return popup.has_value();
  };
  ASSERT_TRUE(wait_for("the popup window", [&] { return find_popup(420, 300) && popup->title == "127.0.0.1"; }))
      << (popup ? "titled \"" + popup->title + "\"" : std::string("no 420x300 window"));
  EXPECT_EQ(shown_windows(program).size(), windows_before + 1);
  const auto [screen_width, screen_height] = display_size();
  EXPECT_GE(popup->x, 0);
  EXPECT_GE(popup->y, 0);
  EXPECT_LE(popup->x + popup->width, screen_width);
  EXPECT_LE(popup->y + popup->height, screen_height);
  // the sign-in page reaches the page that opened it
  ASSERT_TRUE(wait_for("the popup's message", [&] { return selected_tab() == "Opener heard signed in"; }))
      << selected_tab();
  EXPECT_EQ(site.requests_to("/signin").size(), 1u);

  // an empty window the page writes into shows what it wrote: a click of
  // its own (two presses closer than a double click's are one gesture, and
  // one gesture opens one window)
  std::this_thread::sleep_until(first_click + std::chrono::milliseconds(500));
  ASSERT_TRUE(click_colour(0, 160, 80));
  ASSERT_TRUE(wait_for("the written window", [&] { return find_popup(360, 240); }));
  std::optional<Shown> page_box, text_box;
  ASSERT_TRUE(wait_for("what the page wrote, shown", [&] {
    page_box = colour_box(30, 90, 220);
    text_box = colour_box(255, 220, 0);
    return page_box && text_box && page_box->width == 360 && page_box->height == 240;
  })) << (page_box ? ::testing::PrintToString(*page_box) : std::string("no written page"));
  EXPECT_GE(text_box->x, page_box->x);
  EXPECT_GE(text_box->y, page_box->y);
  EXPECT_LE(text_box->x + text_box->width, page_box->x + page_box->width);
  EXPECT_LE(text_box->y + text_box->height, page_box->y + page_box->height);
  EXPECT_GT(text_box->width, 100) << "a word of 64 px";
  EXPECT_TRUE(wait_for("the sign-in window closed by its opener", [&] { return !find_popup(420, 300); }));
  EXPECT_NE(window_->log().find("INFO browser.popup agent=" + agent_ + " host=unknown outcome=window label=popup-"),
            std::string::npos);
}

// A page calling window.open in a loop for ten seconds, without a click:
// its view answers a few requests (each refused, with its line) and counts
// the rest in one line, so the log gains a few lines however many calls
// the page made.
TEST_F(BrowserPageTest, APageCallingWindowOpenInALoopForTenSecondsAddsAFewLogLines) {
  // the site after the window: it listens in the window's network namespace
  ASSERT_TRUE(open_agent());
  testing_support::HttpsServer site;
  const std::string target = site.http_url("/b");
  // after the ten seconds it goes on asking twice a second: the first
  // request after the budget's window tells the count of that window
  site.route("/flood", testing_support::HttpAnswer{
                           200,
                           "<!doctype html><title>Flood</title><script>let calls = 0; const end = Date.now() + 10000;"
                           "function burst() { for (let i = 0; i < 20; i++) window.open('" + target + "?' + (++calls));"
                           " if (Date.now() < end) { setTimeout(burst, 0); return; }"
                           " document.title = 'Flood done ' + calls;"
                           " setInterval(() => window.open('" + target + "?late'), 500); }"
                           "addEventListener('load', () => setTimeout(burst, 0));</script>",
                           {{"Content-Type", "text/html"}}});
  ASSERT_TRUE(open_pane());
  const std::size_t start = window_->log().size();
  ASSERT_TRUE(type_address(site.http_url("/flood")));
  std::string done;
  auto finished = page().wait_until(
      [&]() -> webdriver::Result<bool> {
        done = selected_tab();
        return done.starts_with("Flood done ");
      },
      Millis{90000}, "the ten seconds of window.open");
  ASSERT_TRUE(finished) << finished.error().describe() << "\n" << window_->log().substr(start);
  const long calls = std::stol(done.substr(std::string("Flood done ").size()));
  const std::string throttled = "INFO browser.popup agent=" + agent_ + " outcome=throttled count=";
  ASSERT_TRUE(wait_for("the count of the requests over the budget",
                       [&] { return window_->log().find(throttled, start) != std::string::npos; }));

  const std::string added = window_->log().substr(start);
  std::vector<std::string> lines, popup_lines;
  for (std::size_t at = 0; at < added.size();) {
    const std::size_t end = added.find('\n', at);
    std::string line = added.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("browser.popup") != std::string::npos) popup_lines.push_back(line);
    if (!line.empty()) lines.push_back(std::move(line));
    at = end == std::string::npos ? added.size() : end + 1;
  }
  EXPECT_GT(calls, 200) << "the page called window.open often";
  // the budget's window's answers and its count, and what the late requests
  // had answered of the next window when its count came
  EXPECT_LE(popup_lines.size(), 7u) << added;
  EXPECT_LE(lines.size(), 20u) << calls << " calls added:\n" << added;
  const std::size_t at = added.find(throttled);
  const long counted = std::stol(added.substr(at + throttled.size()));
  EXPECT_GE(counted, calls / 2) << added.substr(at, 200);
  EXPECT_NE(added.find(throttled + std::to_string(counted) + " window_s=10"), std::string::npos);
  EXPECT_NE(added.find("outcome=refused reason=noGesture"), std::string::npos);
  EXPECT_TRUE(site.requests_to("/b").empty()) << "no request opened anything";
}

}  // namespace
}  // namespace window_test::browser_page_test
