// The WebKitGTK host on a display of the test's own: views laid exactly at
// their rectangles on an overlay, their scripts, pixels and stores, and the
// page script's markers reaching the new-window handler. This thread is
// GTK's main thread; the host is driven from a worker, as the commands
// drive it.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/downloads.hpp"
#include "agents-plugin/agent_browser/browser/gtk_host.hpp"
#include "agents-plugin/agent_browser/browser/page_script.hpp"
#include "agents-plugin/agent_browser/popups/popups.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/display.hpp"
#include "testing/env_guard.hpp"
#include "testing/https_server.hpp"
#include "testing/temp_dir.hpp"

// GTK, GLib, fontconfig and WebKit keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libgdk_pixbuf\n"
         "leak:libatk\nleak:libX11.so\nleak:libwebkit2gtk\nleak:libjavascriptcore\n";
}

namespace browser {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRedPage =
    "<!doctype html><html><head><title>Red</title><style>html,body{margin:0;height:100%;background:#ff0000}"
    "</style></head><body><script>window.counter = (window.counter || 0) + 1;</script></body></html>";

// The page itself has loaded (not the empty document a view starts with).
constexpr std::string_view kLoaded = "document.readyState + ' ' + location.protocol";

class GtkHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& display = testing_support::TestDisplay::shared();
    if (!display.ok()) GTEST_SKIP() << display.error();
    display.export_to_environment();
    static const bool inited = gtk_init_check(nullptr, nullptr);
    if (!inited) GTEST_SKIP() << "GTK could not open the display";
    main_thread_ = std::this_thread::get_id();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 700);
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay_), gtk_drawing_area_new());
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show_all(window_);
    MainThread m;
    m.post = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      return true;
    };
    m.is_main = [this] { return std::this_thread::get_id() == main_thread_; };
    m.overlay = [this]() -> void* { return overlay_; };
    host_ = make_gtk_host(std::move(m), data_.path());
    server_.route("/red", testing_support::HttpAnswer{200, std::string(kRedPage), {{"Content-Type", "text/html"}}});
  }

  void TearDown() override {
    host_.reset();
    if (window_) gtk_widget_destroy(window_);
    pump_for(100ms);
  }

  void pump() {
    std::deque<std::function<void()>> run;
    {
      std::lock_guard lock(mutex_);
      run.swap(tasks_);
    }
    for (auto& task : run) task();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  void pump_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      pump();
      std::this_thread::sleep_for(5ms);
    }
  }
  template <class F>
  auto on_worker(F work) {
    auto result = std::async(std::launch::async, std::move(work));
    while (result.wait_for(0ms) != std::future_status::ready) {
      pump();
      std::this_thread::sleep_for(2ms);
    }
    return result.get();
  }

  // Evaluates until the page answers `want` (or 15 s pass); the last answer.
  std::string wait_for(std::string_view label, std::string_view script, std::string_view want) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
      auto got = host_->evaluate(label, script);
      last = got ? *got : "error: " + got.error();
      if (last == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  // Where the overlay put the view (relative to the overlay), on the main thread.
  GtkAllocation allocation_of(std::size_t index) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay_));
    GtkAllocation a{};
    if (GList* n = g_list_nth(children, static_cast<guint>(index + 1))) {
      GtkWidget* child = GTK_WIDGET(n->data);
      gtk_widget_get_allocation(child, &a);
      gtk_widget_translate_coordinates(child, overlay_, 0, 0, &a.x, &a.y);
    }
    g_list_free(children);
    return a;
  }

  ViewSpec spec(std::string label, std::string url, std::string_view profile, Rect bounds) {
    ViewSpec s;
    s.label = std::move(label);
    s.url = std::move(url);
    s.store = profile_store(profile);
    s.bounds = bounds;
    return s;
  }

  std::thread::id main_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  testing_support::TempDir data_{"browser-gtk"};
  testing_support::HttpsServer server_;
  std::shared_ptr<WebviewHost> host_;
};

TEST_F(GtkHostTest, AViewSitsExactlyAtItsBoundsShowsItsPageAndFollowsNewBounds) {
  ViewSpec s = spec("browser-a-t1", server_.http_url("/red"), "default", Rect{40, 30, 300, 200});
  s.user_scripts.push_back("window.injected = 42;");
  ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
  EXPECT_TRUE(host_->exists("browser-a-t1"));
  EXPECT_FALSE(host_->create(s)) << "a label is taken once";
  EXPECT_EQ(on_worker([&] { return wait_for("browser-a-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "window.injected"); }), "42");
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "({a: [1, 'x']})"); }), R"({"a":[1,"x"]})");
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "undefined"); }), "null");
  EXPECT_FALSE(host_->evaluate("browser-a-t1", "1")) << "the main thread never waits";
  pump_for(300ms);
  GtkAllocation a = allocation_of(0);
  EXPECT_EQ((Rect{a.x, a.y, a.width, a.height}), (Rect{40, 30, 300, 200}));
  auto shot = on_worker([&] { return host_->snapshot("browser-a-t1"); });
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 300u);
  EXPECT_EQ(shot->height, 200u);
  const std::size_t mid = (100u * shot->width + 150u) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(shot->rgba.begin() + mid, shot->rgba.begin() + mid + 4),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));

  on_worker([&] {
    host_->set_bounds("browser-a-t1", Rect{10, 5, 420, 260});
    return 0;
  });
  pump_for(300ms);
  a = allocation_of(0);
  EXPECT_EQ((Rect{a.x, a.y, a.width, a.height}), (Rect{10, 5, 420, 260}));

  // hidden: out of the overlay's area, still mapped, its page still running
  on_worker([&] {
    host_->hide("browser-a-t1");
    return 0;
  });
  pump_for(200ms);
  a = allocation_of(0);
  EXPECT_LT(a.x + a.width, 0);
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay_));
  EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(g_list_nth_data(children, 1))));
  g_list_free(children);
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "window.counter"); }), "1");

  ASSERT_TRUE(on_worker([&] { return host_->close("browser-a-t1"); }));
  EXPECT_FALSE(host_->exists("browser-a-t1"));
  EXPECT_FALSE(on_worker([&] { return host_->snapshot("browser-a-t1"); }));
}

TEST_F(GtkHostTest, AConcealedViewKeepsItsPageAndAPopupIsAWindowOfItsOwnInTheStore) {
  ASSERT_TRUE(on_worker([&] { return host_->create(spec("browser-a-t1", server_.http_url("/red"), "default", {5, 5, 200, 100})); }));
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  on_worker([&] {
    host_->conceal("browser-a-t1");
    return 0;
  });
  pump_for(200ms);
  const GtkAllocation a = allocation_of(0);
  EXPECT_LT(a.x + a.width, 0) << "out of the overlay's area";
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "window.counter"); }), "1");
  on_worker([&] {
    host_->set_bounds("browser-a-t1", Rect{5, 5, 200, 100});
    host_->show("browser-a-t1");
    return 0;
  });
  pump_for(200ms);
  EXPECT_EQ(allocation_of(0).x, 5);

  ASSERT_TRUE(on_worker([&] { return host_->popup("popup-1", profile_store("default"), server_.http_url("/red")); }));
  EXPECT_TRUE(host_->exists("popup-1"));
  EXPECT_EQ(on_worker([&] { return wait_for("popup-1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  EXPECT_EQ(on_worker([&] { return wait_for("popup-1", "localStorage.getItem('p') || localStorage.setItem('p', 1) || 'set'", "\"set\""); }), "\"set\"");
  EXPECT_EQ(on_worker([&] { return wait_for("browser-a-t1", "localStorage.getItem('p')", "\"1\""); }), "\"1\"")
      << "the popup shares its view's store";
  ASSERT_TRUE(on_worker([&] { return host_->close("popup-1"); }));
  EXPECT_FALSE(host_->exists("popup-1"));
}

TEST_F(GtkHostTest, WindowCloseClosesAPopupButNotAnAgentView) {
  enginelog::set_debug_enabled(true);
  testing_support::LogCapture log;
  ASSERT_TRUE(on_worker([&] { return host_->create(spec("browser-a-t1", server_.http_url("/red"), "default", {0, 0, 200, 100})); }));
  ASSERT_TRUE(on_worker([&] { return host_->popup("popup-2", profile_store("default"), server_.http_url("/red")); }));
  remember_popup("popup-2", "default");
  for (std::string label : {"browser-a-t1", "popup-2"}) {
    EXPECT_EQ(on_worker([&] { return wait_for(label, kLoaded, "\"complete http:\""); }), "\"complete http:\"");
    on_worker([&] { return host_->evaluate(label, "window.close(); 1"); });
  }
  pump_for(500ms);
  EXPECT_TRUE(host_->exists("browser-a-t1"));
  EXPECT_FALSE(host_->exists("popup-2"));
  EXPECT_TRUE(popup_entries().empty());
  EXPECT_EQ(log.matching("DEBUG browser.popup_close outcome=ignored reason=notPopup").size(), 1u);
  EXPECT_EQ(log.matching("INFO browser.popup_close label=popup-2 reason=page").size(), 1u);
  EXPECT_EQ(log.matching("INFO browser.popup_closed label=popup-2").size(), 1u);
}

// Downloads from the loopback site against the browser's clock: the
// gesture window's edge, and names in use in the Downloads folder. WebKit
// suggests ".bashrc" as "bashrc" (no hidden files), which then numbers as
// any name does.
TEST_F(GtkHostTest, DownloadsFollowTheGestureWindowAndTakeFreeNames) {
  testing_support::TempDir home{"browser-downloads"};
  testing_support::EnvGuard home_env{testing_support::EnvGuard::Unprefixed{}, "HOME", home.path().string()};
  const auto folder = home.path() / "Downloads";
  std::filesystem::create_directories(folder);
  for (std::string name : {"report.pdf", "report (1).pdf", "bashrc"}) std::ofstream(folder / name) << "old";
  auto file = [](std::string name) {
    return testing_support::HttpAnswer{
        200, "0123456789", {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=\"" + name + "\""}}};
  };
  server_.route("/report", file("report.pdf"));
  server_.route("/rc", file(".bashrc"));

  struct Case {
    std::string path;
    std::chrono::nanoseconds age;
    std::string outcome;
    std::string saved;  // when finished
  };
  const std::vector<Case> cases{
      {"/report", 5'000'000'000ns, "finished", "report (2).pdf"},
      {"/report", 5'000'000'001ns, "blocked", ""},
      {"/rc", 0ns, "finished", "bashrc (1)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.age.count()) + " ns");
    std::mutex m;
    std::vector<std::string> events;
    Services services;
    services.host = host_;
    const auto now = Clock::now();
    services.now = [now] { return now; };
    services.emit = [&](std::string_view event, std::string payload) -> std::expected<void, std::string> {
      std::lock_guard lock(m);
      if (event == "browser:download") events.push_back(std::move(payload));
      return {};
    };
    Browser b(std::move(services));
    const std::string tab = "d" + std::to_string(++n);
    ViewRecord r;
    r.agent_id = "a";
    r.tab_id = tab;
    r.history.current = server_.http_url("/red");
    r.gesture_at = now - c.age;
    b.state.live = r;
    ViewSpec s = spec(view_label("a", tab), server_.http_url("/red"), "default", {0, 0, 200, 100});
    install_download_handlers(b, s.handlers, "a");
    testing_support::LogCapture log;
    ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
    ASSERT_TRUE(on_worker([&] { return host_->navigate(s.label, server_.http_url(c.path)); }));
    const std::string want = "\"outcome\":\"" + c.outcome + "\"";
    auto seen = [&] {
      std::lock_guard lock(m);
      for (const auto& e : events) {
        if (e.find(want) != std::string::npos) return true;
      }
      return false;
    };
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!seen() && std::chrono::steady_clock::now() < end) pump_for(20ms);
    ASSERT_TRUE(seen());
    if (c.outcome == "finished") {
      EXPECT_EQ(log.matching("outcome=finished bytes=10").size(), 1u);
      std::ifstream saved(folder / c.saved);
      std::string body((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
      std::lock_guard lock(m);
      EXPECT_EQ(body, "0123456789") << events.back();
    } else {
      const auto quiet = std::chrono::steady_clock::now() + 2s;
      while (log.matching("outcome=refused").empty() && std::chrono::steady_clock::now() < quiet) pump_for(20ms);
      EXPECT_EQ(log.matching("outcome=refused bytes=0").size(), 1u);
      std::lock_guard lock(m);
      EXPECT_EQ(events.size(), 1u) << "the refused completion adds no event";
    }
    ASSERT_TRUE(on_worker([&] { return host_->close(s.label); }));
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "report (3).pdf"));
}

TEST_F(GtkHostTest, ProfilesKeepStoresOfTheirOwnAndAStoreIsRemovedOnlyOnceItsViewsAreClosed) {
  ASSERT_TRUE(on_worker([&] { return host_->create(spec("browser-a-t1", server_.http_url("/red"), "default", {0, 0, 200, 100})); }));
  ASSERT_TRUE(on_worker([&] { return host_->create(spec("browser-b-t1", server_.http_url("/red"), "prof0001", {0, 100, 200, 100})); }));
  ASSERT_TRUE(on_worker([&] { return host_->create(spec("browser-c-t1", server_.http_url("/red"), "default", {0, 200, 200, 100})); }));
  for (auto* label : {"browser-a-t1", "browser-b-t1", "browser-c-t1"}) {
    ASSERT_EQ(on_worker([&] { return wait_for(label, kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  }
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "localStorage.setItem('k', 'a'); localStorage.getItem('k')"); }),
            "\"a\"");
  EXPECT_EQ(on_worker([&] { return wait_for("browser-c-t1", "localStorage.getItem('k')", "\"a\""); }), "\"a\"")
      << "one store for the views of one profile";
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-b-t1", "localStorage.getItem('k')"); }), "null")
      << "another profile's store is its own";
  const StoreId named = profile_store("prof0001");
  const auto folder = data_.path() / "WebKit" / "WebsiteDataStore" / named.text;
  pump_for(500ms);
  EXPECT_TRUE(std::filesystem::exists(folder));
  auto removed = on_worker([&] { return host_->remove_store(named); });
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "data store is currently opened");
  ASSERT_TRUE(on_worker([&] { return host_->close("browser-b-t1"); }));
  ASSERT_TRUE(on_worker([&] { return host_->remove_store(named); }));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "WebKit" / "WebsiteDataStore" / profile_store("default").text));
}

TEST_F(GtkHostTest, ThePageScriptsMarkersReachTheNewWindowHandlerAndAreRefused) {
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  ViewSpec s = spec("browser-a-t1", server_.http_url("/red"), "default", Rect{0, 0, 300, 200});
  s.user_scripts.push_back(page_init_script(std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c'), false));
  s.handlers.new_window = [&](const std::string& label, const std::string& url) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(label + " " + url);
  };
  ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  pump_for(500ms);
  // a page's own window.open of another site is refused the same way
  on_worker([&] { return host_->evaluate("browser-a-t1", "window.open('https://example.invalid/x'); 1"); });
  pump_for(300ms);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "browser-a-t1 https://vantory-marker.invalid/__browser_paint?nonce=" + std::string(32, 'a'),
                      "browser-a-t1 https://example.invalid/x"}));
  GList* top = gtk_window_list_toplevels();
  int shown = 0;
  for (GList* n = top; n; n = n->next) shown += gtk_widget_get_visible(GTK_WIDGET(n->data)) ? 1 : 0;
  g_list_free(top);
  EXPECT_EQ(shown, 1) << "no window was opened";
}

// A page with a text field that has the focus, for keys typed on the display.
constexpr std::string_view kFieldPage =
    "<!doctype html><html><head><title>Field</title></head><body style=\"margin:0\">"
    "<input id=\"f\" autofocus style=\"width:200px\"><div id=\"plain\" style=\"height:150px\"></div>"
    "<script>window.seen = []; addEventListener('keydown', (e) => seen.push(e.key));"
    "document.getElementById('f').focus();</script></body></html>";

// Runs xdotool on the test's display; true when it exited 0.
bool xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0; }

TEST_F(GtkHostTest, ThePageScriptForwardsChordsOnceAndGesturesAtMostEveryTwoSeconds) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  server_.route("/field", testing_support::HttpAnswer{200, std::string(kFieldPage), {{"Content-Type", "text/html"}}});
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  const std::string nonce(32, 'a');
  ViewSpec s = spec("browser-a-t1", server_.http_url("/field"), "default", Rect{0, 0, 400, 300});
  s.user_scripts.push_back(page_init_script(nonce, std::string(32, 'b'), std::string(32, 'c'), false));
  s.handlers.new_window = [&](const std::string&, const std::string& url) {
    std::lock_guard lock(seen_mutex);
    if (url.find("__browser_paint") == std::string::npos) seen.push_back(url.substr(url.find("/__browser")));
  };
  auto take = [&] {
    std::lock_guard lock(seen_mutex);
    return std::exchange(seen, {});
  };
  ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  gtk_window_present(GTK_WINDOW(window_));
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay_));
  gtk_widget_grab_focus(GTK_WIDGET(g_list_nth_data(children, 1)));
  g_list_free(children);
  pump_for(500ms);
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a-t1", "document.activeElement.id", "\"f\""); }), "\"f\"");
  take();

  const std::string n = "&nonce=" + nonce;
  ASSERT_TRUE(xdotool("key ctrl+p"));
  pump_for(400ms);
  ASSERT_TRUE(xdotool("key ctrl+shift+p"));
  pump_for(400ms);
  ASSERT_TRUE(xdotool("key Escape"));  // not in fullscreen: the page's own
  pump_for(400ms);
  ASSERT_TRUE(xdotool("key ctrl+Tab"));
  pump_for(600ms);
  // the gesture of the first key (Control going down), and none for the
  // next ones within 2 s; Ctrl is the command key here, sent as meta=1
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "/__browser_gesture?nonce=" + nonce,
                        "/__browser_key?key=p&code=KeyP&ctrl=0&meta=1&shift=0&alt=0&editable=1" + n,
                        "/__browser_key?key=P&code=KeyP&ctrl=0&meta=1&shift=1&alt=0&editable=1" + n,
                        "/__browser_key?key=Tab&code=Tab&ctrl=1&meta=0&shift=0&alt=0&editable=1" + n,
                        "/__browser_key?key=Control&code=ControlLeft&ctrl=0&meta=0&shift=0&alt=0&editable=0&released=1" + n,
                    }));
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "seen.filter((k) => k !== 'Control' && k !== 'Shift').join(',')"); }),
            "\"Escape\"") << "forwarded chords never reach the page; Escape outside fullscreen does";
  // a page's own synthetic keys are never forwarded
  on_worker([&] {
    return host_->evaluate("browser-a-t1",
                           "document.getElementById('f').dispatchEvent(new KeyboardEvent('keydown', "
                           "{code: 'KeyP', key: 'p', ctrlKey: true, bubbles: true})); 1");
  });
  pump_for(300ms);
  EXPECT_TRUE(take().empty());
  // presses 1 s apart: one gesture; 2.5 s apart: two
  pump_for(2100ms);
  take();
  ASSERT_TRUE(xdotool("mousemove 100 200 click 1"));
  pump_for(1000ms);
  ASSERT_TRUE(xdotool("click 1"));
  pump_for(300ms);
  EXPECT_EQ(take(), std::vector<std::string>{"/__browser_gesture?nonce=" + nonce});
  pump_for(2200ms);
  ASSERT_TRUE(xdotool("click 1"));
  pump_for(300ms);
  EXPECT_EQ(take(), std::vector<std::string>{"/__browser_gesture?nonce=" + nonce});
}

TEST_F(GtkHostTest, AFrameLoadedInFullscreenLearnsItAndTheTracerKeepsToTwoHundredShortLines) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  server_.route("/top", testing_support::HttpAnswer{200, "<!doctype html><html><body style=\"margin:0\"></body></html>",
                                                   {{"Content-Type", "text/html"}}});
  server_.route("/frame", testing_support::HttpAnswer{200, "<!doctype html><html><body style=\"margin:0;height:300px\">"
                                                     "<p>frame</p></body></html>", {{"Content-Type", "text/html"}}});
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  const std::string nonce(32, 'a');
  const std::string token(32, 'b');
  ViewSpec s = spec("browser-a-t1", server_.http_url("/top"), "default", Rect{0, 0, 400, 300});
  s.user_scripts.push_back(page_init_script(nonce, token, std::string(32, 'c'), true));
  s.handlers.new_window = [&](const std::string&, const std::string& url) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(url.substr(url.find("/__browser")));
  };
  auto take = [&] {
    std::lock_guard lock(seen_mutex);
    return std::exchange(seen, {});
  };
  ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  pump_for(300ms);

  // the tracer: 300 errors of 300 characters make 200 lines of 200
  on_worker([&] {
    return host_->evaluate("browser-a-t1",
                           "for (let i = 0; i < 300; i++) dispatchEvent(new ErrorEvent('error', "
                           "{message: 'x'.repeat(300), lineno: 7})); 1");
  });
  pump_for(1500ms);
  std::vector<std::string> traces;
  for (const auto& url : take()) {
    if (url.starts_with("/__browser_trace")) traces.push_back(url);
  }
  ASSERT_EQ(traces.size(), 200u);
  EXPECT_EQ(traces.front(), "/__browser_trace?k=err&v=tracer%20installed&nonce=" + nonce);
  EXPECT_EQ(traces.back(), "/__browser_trace?k=err&v=" + std::string(200, 'x') + "&nonce=" + nonce);

  // fullscreen, then a frame: it asks the top and learns it; Escape in it is forwarded
  on_worker([&] {
    return host_->evaluate("browser-a-t1",
                           "dispatchEvent(new CustomEvent('" + token + "', {detail: true}));"
                           "const f = document.createElement('iframe'); f.src = '/frame';"
                           "f.style.cssText = 'border:0;width:400px;height:300px'; document.body.appendChild(f); 1");
  });
  pump_for(1500ms);
  gtk_window_present(GTK_WINDOW(window_));
  ASSERT_EQ(std::system("xdotool mousemove 200 150 click 1 >/dev/null 2>&1"), 0);
  pump_for(500ms);
  // the keys go to the frame's document: only its own script can forward them
  ASSERT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "document.activeElement.tagName"); }), "\"IFRAME\"");
  ASSERT_EQ(std::system("xdotool key Escape >/dev/null 2>&1"), 0);
  pump_for(500ms);
  std::vector<std::string> keys;
  for (const auto& url : take()) {
    if (url.starts_with("/__browser_key")) keys.push_back(url);
  }
  EXPECT_EQ(keys, std::vector<std::string>{"/__browser_key?key=Escape&code=Escape&ctrl=0&meta=0&shift=0&alt=0&editable=0&nonce=" + nonce});
}

}  // namespace
}  // namespace browser
