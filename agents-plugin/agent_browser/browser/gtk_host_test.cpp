// The WebKitGTK host on a display of the test's own: views laid exactly at
// their rectangles on an overlay, their scripts, pixels and stores, and the
// page script's markers reaching the new-window handler. This thread is
// GTK's main thread; the host is driven from a worker, as the commands
// drive it.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "agents-plugin/agent_browser/browser/gtk_test_support.hpp"
#include "agents-plugin/agent_browser/browser/handlers.hpp"
#include "agents-plugin/agent_browser/browser/hold.hpp"
#include "agents-plugin/agent_browser/browser/messages.hpp"
#include "agents-plugin/agent_browser/browser/nav_guard.hpp"
#include "agents-plugin/agent_browser/browser/page_script.hpp"
#include "agents-plugin/agent_browser/browser/profiles.hpp"
#include "agents-plugin/agent_browser/popups/popups.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/display.hpp"
#include "testing/env_guard.hpp"
#include "testing/https_server.hpp"
#include "testing/temp_dir.hpp"
#include "engine/enginelog/log_capture.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>


namespace browser {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRedPage =
    "<!doctype html><html><head><title>Red</title><style>html,body{margin:0;height:100%;background:#ff0000}"
    "</style></head><body><script>window.counter = (window.counter || 0) + 1;</script></body></html>";

// The page itself has loaded (not the empty document a view starts with).
constexpr std::string_view kLoaded = "document.readyState + ' ' + location.protocol";

class GtkHostTest : public browser_test::GtkViewsTest {
 protected:
  void SetUp() override {
    GtkViewsTest::SetUp();
    if (IsSkipped()) return;
    server_.route("/red", testing_support::HttpAnswer{200, std::string(kRedPage), {{"Content-Type", "text/html"}}});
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

  ViewSetup setup(std::string label, std::string url, std::string_view profile, Rect bounds) {
    ViewSetup s;
    s.label = std::move(label);
    s.url = std::move(url);
    s.store = profile_store(profile);
    s.bounds = bounds;
    return s;
  }

  // A view whose sized window.open requests become popup windows, as the
  // popup policy makes them: labelled "popup-<n>" in order, from 1.
  ViewSetup opener_setup(std::string label, std::string url, Rect bounds) {
    ViewSetup s = setup(std::move(label), std::move(url), "default", bounds);
    s.handlers.new_window = [this](const std::string&, const std::string& u, const WindowFeatures& features) {
      asked_.emplace_back(u, features);
      if (features.size) made_.push_back(host_->popup(fmt::format("popup-{}", made_.size() + 1), profile_store("default"), u, features));
    };
    return s;
  }

  // Runs `script` in the view, then waits until the popup `label` exists.
  bool open_popup(const std::string& view, const std::string& script, const std::string& label) {
    on_worker([&] { return host_->evaluate(view, script + "; 1"); });
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!host_->exists(label) && std::chrono::steady_clock::now() < end) pump_for(20ms);
    return host_->exists(label);
  }

  // The popup windows shown (top-levels other than the test's own).
  std::vector<GtkWindow*> popup_windows() {
    std::vector<GtkWindow*> out;
    GList* top = gtk_window_list_toplevels();
    for (GList* n = top; n; n = n->next) {
      if (n->data != window_ && gtk_widget_get_visible(GTK_WIDGET(n->data))) out.push_back(GTK_WINDOW(n->data));
    }
    g_list_free(top);
    return out;
  }

  // Where the display shows `window`, once it does (its frame; none within 10 s).
  std::optional<GdkRectangle> frame_of(GtkWindow* window) {
    GdkRectangle at{};
    const bool shown = testing_support::eventually(
        [&] {
          pump();
          GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
          if (!g || !gdk_window_is_viewable(g)) return false;
          gdk_window_get_frame_extents(g, &at);
          return at.width > 1;
        },
        10s);
    return shown ? std::optional(at) : std::nullopt;
  }

  std::vector<std::pair<std::string, WindowFeatures>> asked_;  // main thread
  std::vector<HostResult<>> made_;                             // main thread

  testing_support::HttpsServer server_;
};

TEST_F(GtkHostTest, AViewSitsExactlyAtItsBoundsShowsItsPageAndFollowsNewBounds) {
  ViewSetup s = setup("browser-a-t1", server_.http_url("/red"), "default", Rect{40, 30, 300, 200});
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
  ASSERT_TRUE(on_worker([&] { return host_->create(opener_setup("browser-a-t1", server_.http_url("/red"), {5, 5, 200, 100})); }));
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

  ASSERT_TRUE(open_popup("browser-a-t1", "window.open('/red', '', 'width=300,height=200')", "popup-1"));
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
  ASSERT_TRUE(on_worker([&] { return host_->create(opener_setup("browser-a-t1", server_.http_url("/red"), {0, 0, 200, 100})); }));
  EXPECT_EQ(on_worker([&] { return wait_for("browser-a-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  ASSERT_TRUE(open_popup("browser-a-t1", "window.open('/red', '', 'width=300,height=200')", "popup-1"));
  remember_popup("popup-1", "default");
  for (std::string label : {"browser-a-t1", "popup-1"}) {
    EXPECT_EQ(on_worker([&] { return wait_for(label, kLoaded, "\"complete http:\""); }), "\"complete http:\"");
    on_worker([&] { return host_->evaluate(label, "window.close(); 1"); });
  }
  pump_for(500ms);
  EXPECT_TRUE(host_->exists("browser-a-t1"));
  EXPECT_FALSE(host_->exists("popup-1"));
  EXPECT_TRUE(popup_entries().empty());
  EXPECT_EQ(log.matching("DEBUG browser.popup_close outcome=ignored reason=notPopup").size(), 1u);
  EXPECT_EQ(log.matching("INFO browser.popup_close label=popup-1 reason=page").size(), 1u);
  EXPECT_EQ(log.matching("INFO browser.popup_closed label=popup-1").size(), 1u);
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
    ViewSetup s = setup(view_label("a", tab), server_.http_url("/red"), "default", {0, 0, 200, 100});
    install_download_handlers(b, s.handlers, "a");
    testing_support::LogCapture log;
    ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
    // The download starts from the page, as a person's would: a load begun
    // while the view's first one still waits for its web process can be
    // lost in WebKit (started, then nothing: no request, no failure).
    ASSERT_EQ(on_worker([&] { return wait_for(s.label, kLoaded, "\"complete http:\""); }), "\"complete http:\"");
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
    ASSERT_TRUE(seen()) << [&] {
      std::lock_guard lock(m);
      std::string all;
      for (const auto& e : events) all += e + "\n";
      for (const auto& line : log.matching("browser.download")) all += line + "\n";
      return all;
    }();
    if (c.outcome == "finished") {
      EXPECT_EQ(log.matching("outcome=finished bytes=10").size(), 1u);
      std::ifstream saved(folder / c.saved);
      std::string body((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
      std::lock_guard lock(m);
      EXPECT_EQ(body, "0123456789") << events.back();
    } else {
      // the refused completion comes from the network process, later under load
      const auto refused_by = std::chrono::steady_clock::now() + 15s;
      while (log.matching("outcome=refused").empty() && std::chrono::steady_clock::now() < refused_by) pump_for(20ms);
      EXPECT_EQ(log.matching("outcome=refused bytes=0").size(), 1u);
      std::lock_guard lock(m);
      EXPECT_EQ(events.size(), 1u) << "the refused completion adds no event";
    }
    ASSERT_TRUE(on_worker([&] { return host_->close(s.label); }));
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "report (3).pdf"));
}

TEST_F(GtkHostTest, ProfilesKeepStoresOfTheirOwnAndAStoreIsRemovedOnlyOnceItsViewsAreClosed) {
  ASSERT_TRUE(on_worker([&] { return host_->create(setup("browser-a-t1", server_.http_url("/red"), "default", {0, 0, 200, 100})); }));
  ASSERT_TRUE(on_worker([&] { return host_->create(setup("browser-b-t1", server_.http_url("/red"), "prof0001", {0, 100, 200, 100})); }));
  ASSERT_TRUE(on_worker([&] { return host_->create(setup("browser-c-t1", server_.http_url("/red"), "default", {0, 200, 200, 100})); }));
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
  auto removed = on_worker([&] { return host_->remove_store(named, std::chrono::steady_clock::now() + 10s); });
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "data store is currently opened");
  ASSERT_TRUE(on_worker([&] { return host_->close("browser-b-t1"); }));
  ASSERT_TRUE(on_worker([&] { return host_->remove_store(named, std::chrono::steady_clock::now() + 10s); }));
  EXPECT_FALSE(std::filesystem::exists(folder)) << [&] {
    std::string left;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      left += it->path().string() + "\n";
    }
    return left;
  }();
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "WebKit" / "WebsiteDataStore" / profile_store("default").text));
}

// A child of this process holding a file in a store's folder open, as the
// web engine's network process does, until `let_go`.
class StoreWriter {
 public:
  explicit StoreWriter(const std::filesystem::path& file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const std::string path = file.string();
    const char* argv[] = {"/bin/sh", "-c", "exec 3>>\"$1\"; read line", "sh", path.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    hold_ = fds[1];
  }
  ~StoreWriter() { let_go(); }
  // Whether it holds the file open now.
  bool holding(const std::filesystem::path& file) const {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/fd/3", ec);
    return !ec && target == file;
  }
  void let_go() {
    if (hold_ >= 0) ::close(std::exchange(hold_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

// The removal's steps over the real host, as the application's are; the
// host's part on a thread of its own that says when it has returned.
struct HostRemoval : ProfileRemoval {
  std::shared_ptr<WebviewHost> host;
  std::filesystem::path dir;
  std::vector<std::string> rows{"prof0002"};
  std::promise<void> returned;
  std::function<void()> on_start;

  std::size_t close_views(std::string_view) override { return 0; }
  void start_store_removal(std::string_view id, std::chrono::steady_clock::time_point until, StoreReply reply) override {
    if (on_start) on_start();
    std::thread([this, store = profile_store(id), until, reply] {
      reply.report(host->remove_store(store, until));
      returned.set_value();
    }).detach();
  }
  std::expected<void, std::string> finish_store_removal(std::string_view id) override {
    return erase_store_dir(dir, profile_store(id).text);
  }
  std::expected<std::size_t, std::string> remove_row(std::string_view id) override {
    std::erase(rows, std::string(id));
    return 0;
  }
};

// A store whose network process is slow to end: the answer waits for the
// host's own outcome and says what the disk holds, then and once the host's
// part has returned; a writer ending in time lets the removal succeed.
TEST_F(GtkHostTest, AProfileRemovalAnswersWhatTheDiskHoldsWhenItsNetworkProcessIsSlowToEnd) {
  const auto folder = data_.path() / "WebKit" / "WebsiteDataStore" / profile_store("prof0002").text;
  for (const bool ends_in_time : {false, true}) {
    SCOPED_TRACE(ends_in_time ? "the writer ends in time" : "the writer outlasts the deadline");
    std::filesystem::create_directories(folder / "Storage");
    const auto held = folder / "Storage" / "origins";
    StoreWriter writer(held);
    const auto by = std::chrono::steady_clock::now() + 10s;
    while (!writer.holding(held) && std::chrono::steady_clock::now() < by) pump_for(10ms);
    ASSERT_TRUE(writer.holding(held));
    Services services;
    services.host = host_;
    services.stores_isolated = true;
    Browser b(std::move(services));
    HostRemoval removal;
    removal.host = host_;
    removal.dir = folder;
    if (ends_in_time) removal.on_start = [&] { writer.let_go(); };
    auto returned = removal.returned.get_future();
    const auto answer = on_worker([&] {
      return browser_profile_remove_blocking(b, removal, "prof0002", ends_in_time ? 10s : 1s);
    });
    const bool kept = std::filesystem::exists(folder);
    EXPECT_EQ(answer.has_value(), ends_in_time) << (answer ? "removed" : answer.error());
    EXPECT_EQ(kept, !answer.has_value()) << "the answer and the disk disagree";
    EXPECT_EQ(removal.rows.empty(), answer.has_value()) << "the list and the answer disagree";
    writer.let_go();
    ASSERT_EQ(returned.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(std::filesystem::exists(folder), kept) << "the host's part changed the disk after the answer";
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}

// An eraser that erases nothing: a store whose erasing outlasts every wait.
class HeldEraser final : public StoreEraser {
 public:
  void erase_set_aside(const std::filesystem::path& stores) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(stores);
  }
  std::vector<std::filesystem::path> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> asked_;
};

class GtkHostSlowEraseTest : public GtkHostTest {
 protected:
  GtkHostSlowEraseTest() { eraser_ = held_; }
  std::shared_ptr<HeldEraser> held_ = std::make_shared<HeldEraser>();
};

// A store that takes longer to erase than the removal waits: the removal
// answers that it is removed (row and folder gone, the id marked removed)
// as soon as the folder is set aside; a context made for the id afterwards
// gets a folder of its own, which the erasing of the one set aside leaves
// alone. The host asks for what was set aside at its start and after the removal.
TEST_F(GtkHostSlowEraseTest, ARemovalAnswersFromTheStoreSetAsideWhileItsErasingGoesOn) {
  const auto stores = data_.path() / "WebKit" / "WebsiteDataStore";
  const auto folder = stores / profile_store("prof0002").text;
  std::filesystem::create_directories(folder / "data");
  std::ofstream(folder / "data" / "logins") << "secret";
  Services services;
  services.host = host_;
  services.stores_isolated = true;
  Browser b(std::move(services));
  HostRemoval removal;
  removal.host = host_;
  removal.dir = folder;
  auto returned = removal.returned.get_future();
  const auto answer = on_worker([&] { return browser_profile_remove_blocking(b, removal, "prof0002", 1s, 200ms); });
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(removal.rows.empty());
  EXPECT_FALSE(std::filesystem::exists(folder));
  {
    std::lock_guard lock(b.state.profiles_mutex);
    EXPECT_TRUE(b.state.removed_profiles.contains("prof0002"));
    EXPECT_FALSE(b.state.deleting_profiles.contains("prof0002"));
  }
  ASSERT_EQ(returned.wait_for(30s), std::future_status::ready);
  const std::vector<std::filesystem::path> aside = set_aside_stores(stores);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(aside[0] / "data" / "logins")) << "still being erased";
  EXPECT_EQ(held_->asked(), (std::vector<std::filesystem::path>{stores, stores}));

  ASSERT_TRUE(on_worker([&] { return host_->create(setup("browser-b-t1", server_.http_url("/red"), "prof0002", {0, 0, 200, 100})); }));
  ASSERT_EQ(on_worker([&] { return wait_for("browser-b-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-b-t1", "localStorage.getItem('k') + ' ' + (localStorage.setItem('k', 'b'), 1)"); }),
            "\"null 1\"")
      << "a store of its own, nothing of the one set aside";
  ASSERT_TRUE(testing_support::eventually([&] {
    pump();
    return std::filesystem::exists(folder);
  }, 10s));
  EXPECT_EQ(set_aside_stores(stores), aside);
  std::vector<std::filesystem::path> in_aside;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(aside[0], ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    in_aside.push_back(it->path());
  }
  EXPECT_EQ(in_aside, (std::vector<std::filesystem::path>{aside[0] / "data", aside[0] / "data" / "logins"}))
      << "nothing written into the folder set aside";

  background_store_eraser()->erase_set_aside(stores);
  EXPECT_TRUE(testing_support::eventually([&] { return set_aside_stores(stores).empty(); }, 10s));
  EXPECT_TRUE(std::filesystem::exists(folder)) << "the new store's folder stays";
  ASSERT_TRUE(on_worker([&] { return host_->close("browser-b-t1"); }));
}

TEST_F(GtkHostTest, ThePageScriptsMarkersReachTheNewWindowHandlerAndAreRefused) {
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  ViewSetup s = setup("browser-a-t1", server_.http_url("/red"), "default", Rect{0, 0, 300, 200});
  s.user_scripts.push_back(page_init_script(std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c'), false));
  s.handlers.new_window = [&](const std::string& label, const std::string& url, const WindowFeatures&) {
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
  EXPECT_TRUE(popup_windows().empty()) << "no window was opened";
}

// A sized window.open: the handler sees the features as the page wrote
// them; the window has that size, or the work area's at most, wherever the
// window manager puts it (here, with none, in the screen's corner), and is
// titled with the host it shows. Without features, and a link's blank
// target: no size, so a tab.
TEST_F(GtkHostTest, ASizedWindowOpenIsAPopupWithinTheWorkAreaTitledWithItsHostAndALinksTargetATab) {
  server_.route("/opener", testing_support::HttpAnswer{
                               200, "<!doctype html><html><body style=\"margin:0\"><a id=\"l\" href=\"/red\" "
                                    "target=\"_blank\" style=\"display:block;height:100px\">red</a></body></html>",
                               {{"Content-Type", "text/html"}}});
  ASSERT_TRUE(on_worker([&] { return host_->create(opener_setup("browser-a-t1", server_.http_url("/opener"), Rect{0, 0, 300, 200})); }));
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  const std::string red = server_.http_url("/red");
  ASSERT_TRUE(open_popup("browser-a-t1", "window.open('" + red + "', '', 'width=400,height=300,left=20,top=30')", "popup-1"));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].first, red);
  EXPECT_EQ(asked_[0].second.size, (std::pair<std::int64_t, std::int64_t>{400, 300}));
  EXPECT_EQ(asked_[0].second.position, (std::pair<std::int64_t, std::int64_t>{20, 30}));
  EXPECT_EQ(on_worker([&] { return wait_for("popup-1", "innerWidth + 'x' + innerHeight", "\"400x300\""); }), "\"400x300\"");
  ASSERT_EQ(popup_windows().size(), 1u);
  GtkWindow* shown = popup_windows()[0];
  int w = 0, h = 0;
  gtk_window_get_size(shown, &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(400, 300));
  const auto first = frame_of(shown);
  ASSERT_TRUE(first);
  EXPECT_NE(std::pair(first->x, first->y), std::pair(20, 30)) << "the page chose no place on the desktop";
  EXPECT_STREQ(gtk_window_get_title(shown), "127.0.0.1");
  ASSERT_TRUE(on_worker([&] { return host_->close("popup-1"); }));

  // far larger than the screen and past its corner: within the work area
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(window_)), &area);
  ASSERT_TRUE(open_popup("browser-a-t1", "window.open('" + red + "', '', 'width=5000,height=4000,left=3000,top=3000')",
                         "popup-2"));
  ASSERT_EQ(popup_windows().size(), 1u);
  shown = popup_windows()[0];
  const auto placed = frame_of(shown);
  ASSERT_TRUE(placed);
  const GdkRectangle at = *placed;
  EXPECT_GE(at.x, area.x);
  EXPECT_GE(at.y, area.y);
  EXPECT_LE(at.x + at.width, area.x + area.width) << at.width << " wide at " << at.x;
  EXPECT_LE(at.y + at.height, area.y + area.height) << at.height << " high at " << at.y;
  EXPECT_STREQ(gtk_window_get_title(shown), "127.0.0.1");
  ASSERT_TRUE(on_worker([&] { return host_->close("popup-2"); }));

  // window.open without features, and a link's blank target: no size, so a tab
  on_worker([&] { return host_->evaluate("browser-a-t1", "window.open('" + red + "'); document.getElementById('l').click(); 1"); });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (asked_.size() < 4 && std::chrono::steady_clock::now() < end) pump_for(20ms);
  ASSERT_EQ(asked_.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(asked_[i].first, red);
    EXPECT_EQ(asked_[i].second, WindowFeatures{});
  }
  EXPECT_TRUE(popup_windows().empty());
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "location.pathname"); }), "\"/opener\"");
}

// The popup window is the page the request made: its opener hears from it,
// and what the opener writes into an empty one is what it shows. A request
// nobody takes loads nothing.
TEST_F(GtkHostTest, APopupKeepsItsOpenerAndShowsWhatTheOpenerWritesIntoIt) {
  server_.route("/speaker", testing_support::HttpAnswer{
                                200, "<!doctype html><html><body><script>opener.postMessage('hello from ' + "
                                     "location.pathname, '*');</script></body></html>",
                                {{"Content-Type", "text/html"}}});
  ViewSetup s = opener_setup("browser-a-t1", server_.http_url("/red"), Rect{0, 0, 300, 200});
  auto sized = s.handlers.new_window;
  // the third request is refused: nothing is made for it
  s.handlers.new_window = [&, sized](const std::string& label, const std::string& u, const WindowFeatures& f) {
    if (u.ends_with("?refused")) {
      asked_.emplace_back(u, f);
      return;
    }
    sized(label, u, f);
  };
  ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  on_worker([&] {
    return host_->evaluate("browser-a-t1", "window.heard = []; addEventListener('message', (e) => heard.push(e.data)); 1");
  });
  ASSERT_TRUE(open_popup("browser-a-t1", "window.open('/speaker', '', 'width=300,height=200')", "popup-1"));
  EXPECT_EQ(on_worker([&] { return wait_for("browser-a-t1", "JSON.stringify(heard)", R"("[\"hello from /speaker\"]")"); }),
            R"("[\"hello from /speaker\"]")");

  ASSERT_TRUE(open_popup("browser-a-t1",
                         "const w = window.open('', '', 'width=300,height=200');"
                         "w.document.write('<body style=\"margin:0;background:#00ff00\">Written by the opener</body>');"
                         "w.document.close()",
                         "popup-2"));
  EXPECT_EQ(asked_.back().first, "about:blank");
  EXPECT_EQ(on_worker([&] { return wait_for("popup-2", "document.body.textContent", "\"Written by the opener\""); }),
            "\"Written by the opener\"");
  // and shows it: its pixels are the written page's
  std::optional<Snapshot> pixels;
  const bool green = testing_support::eventually(
      [&] {
        auto got = on_worker([&] { return host_->snapshot("popup-2"); });
        if (!got || got->rgba.size() < 4) return false;
        pixels = *got;
        const std::size_t mid = (static_cast<std::size_t>(got->height / 2) * got->width + got->width / 2) * 4;
        return got->rgba[mid] == 0 && got->rgba[mid + 1] == 255 && got->rgba[mid + 2] == 0;
      },
      10s);
  EXPECT_TRUE(green) << (pixels ? fmt::format("{}x{}", pixels->width, pixels->height) : std::string("no pixels"));

  const std::size_t before = server_.requests_to("/speaker").size();
  on_worker([&] { return host_->evaluate("browser-a-t1", "window.open('/speaker?refused', '', 'width=300,height=200'); 1"); });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!asked_.back().first.ends_with("?refused") && std::chrono::steady_clock::now() < end) pump_for(20ms);
  pump_for(500ms);
  EXPECT_EQ(server_.requests_to("/speaker").size(), before) << "a refused request loads nothing";
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "heard.length"); }), "1");
  EXPECT_EQ(popup_windows().size(), 2u);
  for (const char* label : {"popup-1", "popup-2"}) EXPECT_TRUE(on_worker([&] { return host_->close(label); }));
}

// A window.open whose opener closes at once (inside WebKit's "create",
// before the stand-in could be shown): the stand-in goes with it, before its
// deadline, and nothing is asked about it.
class GtkHostStandInTest : public GtkHostTest {
 protected:
  GtkHostStandInTest() { stand_in_deadline_ = 5s; }
};

TEST_F(GtkHostStandInTest, AStandInGoesWithItsOpenerBeforeItsDeadline) {
  testing_support::LogCapture log;
  const std::string red = server_.http_url("/red");
  int asked = 0;
  ViewSetup s = setup("browser-a-t1", red, "default", Rect{0, 0, 300, 200});
  s.handlers.new_window = [&](const std::string&, const std::string&, const WindowFeatures&) { ++asked; };
  s.handlers.admit_window = [&](const std::string& label, const std::string&) {
    std::lock_guard lock(mutex_);
    tasks_.push_back([this, label] { (void)host_->close(label); });
    return true;
  };
  ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  const auto asked_at = std::chrono::steady_clock::now();
  on_worker([&] { return host_->evaluate("browser-a-t1", "window.open('" + red + "', '', 'width=400,height=300'); 1"); });
  const std::string line = "INFO browser.popup_stand_in outcome=dropped reason=openerClosed";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (log.matching(line).empty() && std::chrono::steady_clock::now() < end) pump_for(20ms);
  EXPECT_EQ(log.matching(line).size(), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 2s) << "well before its deadline";
  EXPECT_FALSE(host_->exists("browser-a-t1"));
  pump_for(500ms);
  EXPECT_EQ(log.matching("browser.popup_stand_in").size(), 1u) << "dropped once";
  EXPECT_EQ(asked, 0) << "its opener is gone: nobody is asked";
}

// A page with a text field that has the focus, for keys typed on the display.
constexpr std::string_view kFieldPage =
    "<!doctype html><html><head><title>Field</title></head><body style=\"margin:0\">"
    "<input id=\"f\" autofocus style=\"width:200px\"><div id=\"plain\" style=\"height:150px\"></div>"
    "<script>window.seen = []; addEventListener('keydown', (e) => seen.push(e.key));"
    "document.getElementById('f').focus();</script></body></html>";

// Runs xdotool on the test's display; true when it exited 0.
bool xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0; }

TEST_F(GtkHostTest, ThePageScriptLeavesCtrlChordsToThePageAndGivesAGesturePerPressAndPerTwoSecondsOfKeys) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  server_.route("/field", testing_support::HttpAnswer{200, std::string(kFieldPage), {{"Content-Type", "text/html"}}});
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  const std::string nonce(32, 'a');
  ViewSetup s = setup("browser-a-t1", server_.http_url("/field"), "default", Rect{0, 0, 400, 300});
  s.user_scripts.push_back(page_init_script(nonce, std::string(32, 'b'), std::string(32, 'c'), false));
  s.handlers.new_window = [&](const std::string&, const std::string& url, const WindowFeatures&) {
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

  ASSERT_TRUE(xdotool("key ctrl+p"));
  pump_for(400ms);
  ASSERT_TRUE(xdotool("key ctrl+shift+p"));
  pump_for(400ms);
  ASSERT_TRUE(xdotool("key Escape"));  // not in fullscreen: the page's own
  pump_for(400ms);
  ASSERT_TRUE(xdotool("key ctrl+Tab"));
  pump_for(400ms);
  for (const char* chord : {"ctrl+k", "ctrl+j", "ctrl+0", "ctrl+Up", "ctrl+shift+b", "ctrl+shift+t", "ctrl+alt+t"}) {
    ASSERT_TRUE(xdotool(std::string("key ") + chord));
    pump_for(150ms);
  }
  pump_for(400ms);
  // the gesture of the first key (Control going down), and none for the
  // next ones within 2 s; off the Mac the command chords are Ctrl chords,
  // which web applications use: none is forwarded
  const auto markers = take();
  ASSERT_FALSE(markers.empty());
  EXPECT_EQ(markers.front(), "/__browser_gesture?nonce=" + nonce);
  for (const auto& m : markers) EXPECT_EQ(m, "/__browser_gesture?nonce=" + nonce);
  EXPECT_LE(markers.size(), 2u) << "the keys took under 4 s";
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "seen.filter((k) => k !== 'Control' && k !== 'Shift' && k !== 'Alt').join(',')"); }),
            "\"p,P,Escape,Tab,k,j,0,ArrowUp,B,T,t\"") << "every chord reaches the page; Escape outside fullscreen too";
  // a page's own synthetic keys are never forwarded
  on_worker([&] {
    return host_->evaluate("browser-a-t1",
                           "document.getElementById('f').dispatchEvent(new KeyboardEvent('keydown', "
                           "{code: 'KeyP', key: 'p', ctrlKey: true, bubbles: true})); 1");
  });
  pump_for(300ms);
  EXPECT_TRUE(take().empty());
  // each press a gesture of its own (a press 300 ms after the last too),
  // a double click's two presses one
  pump_for(2100ms);
  take();
  ASSERT_TRUE(xdotool("mousemove 100 200 click --repeat 2 --delay 60 1"));
  pump_for(300ms);
  EXPECT_EQ(take(), std::vector<std::string>{"/__browser_gesture?nonce=" + nonce});
  ASSERT_TRUE(xdotool("click 1"));
  pump_for(300ms);
  EXPECT_EQ(take(), std::vector<std::string>{"/__browser_gesture?nonce=" + nonce});
}

// A page that opens, follows and fetches every marker URL it can build, with
// the nonce it learned, sends nothing and opens no window: the page script
// speaks through its world's handler, which the page's world has not.
TEST_F(GtkHostTest, APageCannotSendThePageScriptsMarkers) {
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  const std::string nonce(32, 'a');
  ViewSetup s = setup("browser-a-t1", server_.http_url("/red"), "default", Rect{0, 0, 300, 200});
  s.user_scripts.push_back(page_init_script(nonce, std::string(32, 'b'), std::string(32, 'c'), false));
  s.handlers.new_window = [&](const std::string&, const std::string& url, const WindowFeatures&) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(url);
  };
  auto take = [&] {
    std::lock_guard lock(seen_mutex);
    return std::exchange(seen, {});
  };
  ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  pump_for(500ms);
  EXPECT_EQ(take(), std::vector<std::string>{"https://vantory-marker.invalid/__browser_paint?nonce=" + nonce})
      << "the page script's own message comes";
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "typeof window.webkit"); }), "\"undefined\"");
  on_worker([&] {
    return host_->evaluate(
        "browser-a-t1",
        "for (const p of ['key?key=Escape&code=Escape&ctrl=0&meta=0&shift=0&alt=0&editable=0&', 'paint?', "
        "'gesture?', 'passkey?', 'trace?k=err&v=x&', 'takeover?']) {"
        "  const u = 'https://vantory-marker.invalid/__browser_' + p + 'nonce=" + nonce + "';"
        "  window.open(u); window.open(u, '_blank', 'width=400,height=300'); fetch(u).catch(() => {});"
        "  const a = document.createElement('a'); a.href = u; a.target = '_blank'; document.body.appendChild(a); a.click();"
        "} 1");
  });
  pump_for(800ms);
  EXPECT_EQ(take(), std::vector<std::string>{});
  EXPECT_TRUE(popup_windows().empty()) << "no window was opened";
}

// A document the host told its view at the load's commit, before the page
// script ran (its first piece a doctype and white space: no element yet),
// on a page whose load never ends: the script keeps what it was told, so
// the document's messages name its view also where a popup shares its
// scripts.
TEST_F(GtkHostTest, ADocumentToldItsViewBeforeThePageScriptRanKeepsIt) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  // white space before the first element makes no node: past the 512 bytes
  // the network's content sniffer holds back, the page has a doctype only
  server_.put_file("unending.html",
                   "<!doctype html>" + std::string(2048, '\n') +
                       "\f<html><body style=\"margin:0\"><button id=\"b\" "
                       "style=\"width:800px;height:600px;border:0\">b</button>");
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  const std::string nonce(32, 'a');
  const std::string label = "browser-a-t1";
  ViewSetup s = setup(label, server_.http_url("/unending/go/unending.html"), "default", Rect{0, 0, 800, 600});
  s.user_scripts.push_back(page_init_script(nonce, std::string(32, 'b'), std::string(32, 'c'), false));
  s.handlers.new_window = [&](const std::string& from, const std::string& url, const WindowFeatures& features) {
    if (features.size) {
      made_.push_back(host_->popup(fmt::format("popup-{}", made_.size() + 1), profile_store("default"), url, features));
      return;
    }
    std::lock_guard lock(seen_mutex);
    seen.push_back(from + " " + url.substr(url.find("/__browser")));
  };
  ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
  const std::string told = "\"" + label + "\"";
  ASSERT_EQ(on_worker([&] {
              const auto end = std::chrono::steady_clock::now() + 15s;
              std::string last;
              while (std::chrono::steady_clock::now() < end) {
                auto got = host_->evaluate_agent(label, "window.vantoryView");
                last = got ? *got : got.error();
                if (last == told) break;
                std::this_thread::sleep_for(50ms);
              }
              return last;
            }),
            told)
      << "the tell at the load's commit";
  const std::string script_ran = "typeof (Object.getOwnPropertyDescriptor(window, 'vantoryView') || {}).get";
  ASSERT_EQ(on_worker([&] { return *host_->evaluate_agent(label, script_ran); }), "\"undefined\"")
      << "the tell came before the page script";
  server_.put_file("go", "");
  ASSERT_EQ(on_worker([&] { return wait_for(label, "document.readyState + ' ' + !!document.getElementById('b')", "\"loading true\""); }),
            "\"loading true\"");
  ASSERT_EQ(on_worker([&] { return *host_->evaluate_agent(label, script_ran); }), "\"function\"");
  EXPECT_EQ(on_worker([&] { return *host_->evaluate_agent(label, "window.vantoryView"); }), told);

  // a popup shares its scripts: the person's click on the page still counts for it
  ASSERT_TRUE(open_popup(label, "window.open('/red', '', 'width=300,height=200')", "popup-1"));
  {
    std::lock_guard lock(seen_mutex);
    seen.clear();
  }
  gtk_window_present(GTK_WINDOW(window_));
  pump_for(300ms);
  int wx = 0, wy = 0;
  gdk_window_get_origin(gtk_widget_get_window(window_), &wx, &wy);
  ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", wx + 600, wy + 450)));
  const std::string gesture = label + " /__browser_gesture?nonce=" + nonce;
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        pump();
        std::lock_guard lock(seen_mutex);
        return std::find(seen.begin(), seen.end(), gesture) != seen.end();
      },
      10s));
  EXPECT_EQ(on_worker([&] { return *host_->evaluate(label, "document.readyState"); }), "\"loading\"");
  ASSERT_TRUE(on_worker([&] { return host_->close("popup-1"); }));
}

// The gesture's rate is the page script's own clock's: a page that stops its
// Date.now gets no gesture per key.
TEST_F(GtkHostTest, APagesStoppedClockGivesNoGesturePerKey) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  server_.route("/stopped", testing_support::HttpAnswer{
                                200, "<!doctype html><html><body style=\"margin:0\"><input id=\"f\" autofocus>"
                                     "<script>Date.now = () => 0; document.getElementById('f').focus();</script>"
                                     "</body></html>",
                                {{"Content-Type", "text/html"}}});
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  const std::string nonce(32, 'a');
  ViewSetup s = setup("browser-a-t1", server_.http_url("/stopped"), "default", Rect{0, 0, 400, 300});
  s.user_scripts.push_back(page_init_script(nonce, std::string(32, 'b'), std::string(32, 'c'), false));
  s.handlers.new_window = [&](const std::string&, const std::string& url, const WindowFeatures&) {
    std::lock_guard lock(seen_mutex);
    if (url.find("__browser_gesture") != std::string::npos) seen.push_back(url);
  };
  ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  gtk_window_present(GTK_WINDOW(window_));
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay_));
  gtk_widget_grab_focus(GTK_WIDGET(g_list_nth_data(children, 1)));
  g_list_free(children);
  pump_for(500ms);
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a-t1", "document.activeElement.id", "\"f\""); }), "\"f\"");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(xdotool("key a"));
    pump_for(150ms);
  }
  pump_for(300ms);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen.size(), 1u) << "five keys within 2 s are one gesture";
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
  ViewSetup s = setup("browser-a-t1", server_.http_url("/top"), "default", Rect{0, 0, 400, 300});
  s.user_scripts.push_back(page_init_script(nonce, token, std::string(32, 'c'), true));
  s.handlers.new_window = [&](const std::string&, const std::string& url, const WindowFeatures&) {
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

  // full screen as the host sets it, then two frames: one of the page's
  // origin, which takes the top's flag, and one of another, which asks the
  // top by message. Escape is forwarded from each and from the top.
  host_->run_script("browser-a-t1", fullscreen_flag_script(token, true), {});
  std::string other = server_.http_url("/frame");
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  on_worker([&] {
    return host_->evaluate("browser-a-t1",
                           "for (const [src, y] of [['/frame', 0], ['" + other + "', 100]]) {"
                           " const f = document.createElement('iframe'); f.src = src;"
                           " f.style.cssText = 'position:absolute;left:0;top:' + y + 'px;border:0;width:400px;height:100px';"
                           " document.body.appendChild(f); } 1");
  });
  pump_for(1500ms);
  gtk_window_present(GTK_WINDOW(window_));
  // the keys go to the document clicked: only its own script can forward them
  auto escape_in = [&](int y) {
    take();
    EXPECT_TRUE(xdotool(fmt::format("mousemove 200 {} click 1", y)));
    pump_for(500ms);
    EXPECT_TRUE(xdotool("key Escape"));
    pump_for(500ms);
    std::vector<std::string> keys;
    for (const auto& url : take()) {
      if (url.starts_with("/__browser_key")) keys.push_back(url);
    }
    return keys;
  };
  const std::vector<std::string> escape{
      "/__browser_key?key=Escape&code=Escape&ctrl=0&meta=0&shift=0&alt=0&editable=0&nonce=" + nonce};
  EXPECT_EQ(escape_in(50), escape) << "a frame of the page's origin";
  ASSERT_EQ(on_worker([&] { return *host_->evaluate("browser-a-t1", "document.activeElement.tagName"); }), "\"IFRAME\"");
  EXPECT_EQ(escape_in(150), escape) << "a frame of another origin";
  EXPECT_EQ(escape_in(250), escape) << "the top document";
  // the page, told the token, dispatches the flag's event in the top and in
  // its frame and posts the frames' message: the flag stays (a frame of
  // another origin still takes its parent's message)
  on_worker([&] {
    return host_->evaluate("browser-a-t1",
                           "const tok = '" + token + "'; dispatchEvent(new CustomEvent(tok, {detail: false}));"
                           "frames[0].dispatchEvent(new frames[0].CustomEvent(tok, {detail: false}));"
                           "frames[0].postMessage({t: tok, v: false}, '*'); 1");
  });
  pump_for(500ms);
  EXPECT_EQ(escape_in(50), escape) << "a frame of the page's origin";
  EXPECT_EQ(escape_in(250), escape) << "the top document";
  // out of full screen, as the host says: Escape is each page's own
  host_->run_script("browser-a-t1", fullscreen_flag_script(token, false), {});
  pump_for(500ms);
  EXPECT_TRUE(escape_in(50).empty());
  EXPECT_TRUE(escape_in(150).empty());
  EXPECT_TRUE(escape_in(250).empty());
}


// ---- the browser over real views: page messages, the shield, the take-over ----

class GtkBrowserTest : public GtkHostTest {
 protected:
  void SetUp() override {
    GtkHostTest::SetUp();
    if (IsSkipped()) return;
    enginelog::set_debug_enabled(true);
    Services s;
    s.host = host_;
    s.emit = [this](std::string_view event, std::string payload) -> std::expected<void, std::string> {
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::string(event) + " " + payload);
      return {};
    };
    s.agent_profiles = [](std::string_view project, std::string_view agent) {
      AgentProfiles out;
      out.project_found = project == "p1";
      out.agent_found = out.project_found && agent == "a1";
      return out;
    };
    s.agent_known = [](std::string_view agent) { return agent == "a1"; };
    s.theme_dark = [] { return false; };
    s.pressure = [] { return std::optional<int>(1); };
    s.now = [] { return Clock::now(); };
    s.app_url = "vantory://localhost/";
    browser_ = std::make_unique<Browser>(std::move(s));
  }
  void TearDown() override {
    enginelog::set_debug_enabled(false);
    browser_.reset();
    GtkHostTest::TearDown();
  }

  void open(std::string tab, std::string path, RawBounds bounds) {
    OpenRequest r{"p1", "a1", std::move(tab), server_.http_url(path), bounds, false};
    ASSERT_TRUE(on_worker([&] { return browser_open(*browser_, r); }));
  }
  void hold(std::string_view tab) {
    on_worker([&] {
      std::lock_guard ops(browser_->state.view_ops);
      hold_tab(*browser_, "a1", tab);
      return 0;
    });
  }
  ViewRecord live() {
    std::lock_guard lock(browser_->state.live_mutex);
    return *browser_->state.live;
  }
  // The events of one name, their payloads, taken.
  std::vector<std::string> take_events(std::string_view name) {
    std::lock_guard lock(events_mutex_);
    std::vector<std::string> out;
    std::vector<std::string> rest;
    for (auto& e : events_) {
      if (e.starts_with(std::string(name) + " ")) {
        out.push_back(e.substr(name.size() + 1));
      } else {
        rest.push_back(std::move(e));
      }
    }
    events_ = std::move(rest);
    return out;
  }
  // Asks `label`'s page to open `url` (a page message).
  void page_opens(std::string_view label, const std::string& url) {
    // as the page script sends it: through its world's handler
    on_worker([&] {
      return host_->evaluate_agent(label, "window.webkit.messageHandlers.vantory.postMessage({view: window.vantoryView, url: " +
                                              debug_text(url) + "}); 1");
    });
  }
  // The screen point of overlay point (x, y).
  std::pair<int, int> on_screen(int x, int y) {
    int wx = 0, wy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(overlay_, window_, x, y, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(window_), &ox, &oy);
    return {ox + wx, oy + wy};
  }
  // The overlay child index of a label's view (the interface is 0).
  std::optional<std::size_t> index_of(std::string_view label) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay_));
    std::optional<std::size_t> out;
    std::size_t i = 0;
    for (GList* n = children; n; n = n->next, ++i) {
      auto* l = static_cast<const char*>(g_object_get_data(G_OBJECT(n->data), "vantory-label"));
      if (l && label == l) out = i;
    }
    g_list_free(children);
    return out;
  }
  std::string marker(std::string_view path_and_query) {
    return fmt::format("https://{}{}", kMarkerHost, path_and_query);
  }

  std::mutex events_mutex_;
  std::vector<std::string> events_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(GtkBrowserTest, EachMarkerOfARealPageIsRoutedOnceAndStrangersAreRefused) {
  testing_support::LogCapture log;
  open("t1", "/red", {0, 0, 300, 200});
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a1-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  pump_for(500ms);
  EXPECT_EQ(log.matching("DEBUG browser.paint agent=a1 committed=true").size(), 1u) << "one paint";
  const std::string nonce = live().page_nonce;
  const std::string key = "/__browser_key?key=p&code=KeyP&ctrl=0&meta=1&shift=0&alt=0&editable=0&nonce=";
  page_opens("browser-a1-t1", marker(key + nonce));
  page_opens("browser-a1-t1", marker("/__browser_passkey?nonce=" + nonce));
  page_opens("browser-a1-t1", marker("/__browser_trace?k=err&v=boom%20at%20https%3A%2F%2Fx.example%2Fa%3Fb&nonce=" + nonce));
  page_opens("browser-a1-t1", marker("/__browser_gesture?nonce=" + nonce));
  page_opens("browser-a1-t1", marker("/__browser_nothing?nonce=" + nonce));
  page_opens("browser-a1-t1", marker(key + std::string(32, '0')));  // an older view's nonce
  page_opens("browser-a1-t1",
             marker("/__browser_key?key=p&code=KeyP&ctrl=2&meta=1&shift=0&alt=0&editable=0&nonce=" + nonce));
  page_opens("browser-a1-t1", marker("/__browser_takeover?nonce=" + nonce));  // no shield sends from here
  pump_for(500ms);
  EXPECT_EQ(take_events("browser:key"),
            std::vector<std::string>{R"({"agentId":"a1","key":"p","code":"KeyP","ctrlKey":false,"metaKey":true,)"
                                     R"("shiftKey":false,"altKey":false,"inEditable":false,"released":false})"});
  EXPECT_EQ(take_events("browser:passkey"), std::vector<std::string>{R"({"agentId":"a1","tabId":"t1"})"});
  EXPECT_EQ(log.matching("INFO browser.passkey_refused agent=a1").size(), 1u);
  EXPECT_EQ(log.matching("DEBUG browser.trace kind=err detail=boom at <url>").size(), 1u);
  EXPECT_TRUE(live().gesture_at.has_value());
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=malformedMarker").size(), 2u);
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=badKeyNonce").size(), 1u);
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=notLiveWebview").size(), 1u);
  EXPECT_EQ(log.matching("DEBUG browser.key_forwarded key=cmd+KeyP").size(), 1u);

  // a held view that another tab sent to the background: its keys are refused, its paint counts
  hold("t1");
  open("t2", "/red", {0, 0, 300, 200});
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a1-t2", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  {
    std::lock_guard lock(browser_->state.background_mutex);
    ASSERT_TRUE(browser_->state.background);
    ASSERT_EQ(browser_->state.background->tab_id, "t1");
  }
  log.take();
  page_opens("browser-a1-t1", marker(key + nonce));
  page_opens("browser-a1-t1", marker("/__browser_paint?nonce=" + nonce));
  pump_for(500ms);
  EXPECT_TRUE(take_events("browser:key").empty());
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=notLiveWebview").size(), 1u);
  EXPECT_EQ(log.matching("DEBUG browser.paint agent=a1 committed=true").size(), 1u);
  EXPECT_TRUE(popup_windows().empty()) << "no marker opened a window";
}

// Marker URLs under another scheme, port, case or user part, opened (with
// and without a size), followed, framed and fetched by a real page just
// after the person's click, each row in a window budget of its own: none
// reaches the marker router. No window, no key or passkey note, no gesture
// but the click's own, no line of the router's, the page where it was.
TEST_F(GtkBrowserTest, MarkerUrlsOfAnySchemeOrPortAPageOpensReachNothing) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  server_.route("/page", testing_support::HttpAnswer{
                             200, "<!doctype html><html><body style=\"margin:0;height:300px\"><p>page</p></body></html>",
                             {{"Content-Type", "text/html"}}});
  std::atomic<std::int64_t> skew_ns{0};
  browser_->services.now = [&] { return Clock::now() + std::chrono::nanoseconds(skew_ns.load()); };
  testing_support::LogCapture log;
  open("t1", "/page", {0, 0, 400, 300});
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a1-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  const std::string nonce = live().page_nonce;
  gtk_window_present(GTK_WINDOW(window_));
  pump_for(300ms);
  const auto [px, py] = on_screen(200, 150);
  struct Row {
    std::string what;
    std::string base;  // scheme and authority
  };
  const std::vector<Row> rows{
      {"http", "http://vantory-marker.invalid"},
      {"a port", "https://vantory-marker.invalid:444"},
      {"http and a port", "http://vantory-marker.invalid:8080"},
      {"case", "HTTP://Vantory-Marker.INVALID:444"},
      {"a user part", "https://someone@vantory-marker.invalid"},
      {"another scheme", "ftp://vantory-marker.invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what + ": " + row.base);
    skew_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(kPopupBudgetWindow).count();
    const auto before = live().gesture_at;
    ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", px, py)));
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          pump();
          return live().gesture_at != before;
        },
        10s))
        << "the click's own gesture";
    const auto clicked = live().gesture_at;
    log.take();
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    on_worker([&] {
      return host_->evaluate(
          "browser-a1-t1",
          "for (const p of ['key?key=Escape&code=Escape&ctrl=0&meta=0&shift=0&alt=0&editable=0&', 'paint?', "
          "'gesture?', 'passkey?', 'trace?k=err&v=x&', 'takeover?']) {"
          "  const u = '" + row.base + "/__browser_' + p + 'nonce=" + nonce + "';"
          "  window.open(u); window.open(u, '_blank', 'width=400,height=300'); fetch(u).catch(() => {});"
          "  const a = document.createElement('a'); a.href = u; a.target = '_blank'; document.body.appendChild(a); a.click();"
          "  const f = document.createElement('iframe'); f.src = u; f.style.display = 'none'; document.body.appendChild(f);"
          "  const b = document.createElement('a'); b.href = u; document.body.appendChild(b); b.click();"
          "} 1");
    });
    pump_for(800ms);
    EXPECT_EQ(live().gesture_at, clicked) << "a gesture of the page's";
    for (const char* event : {"browser:key", "browser:passkey", "browser:popup", "browser:hold"}) {
      EXPECT_TRUE(take_events(event).empty()) << event;
    }
    for (const char* line : {"browser.key_", "browser.trace", "browser.paint", "browser.passkey_refused", "browser.popup",
                             "browser.hold"}) {
      EXPECT_TRUE(log.matching(line).empty()) << fmt::format("{}", fmt::join(log.matching(line), "\n"));
    }
    EXPECT_TRUE(popup_windows().empty()) << "no window was opened";
    EXPECT_EQ(on_worker([&] {
                return *host_->evaluate("browser-a1-t1",
                                        "location.pathname + ' ' + Array.from(document.querySelectorAll('iframe'))"
                                        ".filter((f) => { try { return f.contentWindow.location.href !== 'about:blank'; }"
                                        " catch (e) { return true; } }).length");
              }),
              "\"/page 0\"")
        << "no link nor frame followed";
  }
}

// The person's click in a frame of another origin (a sign-in button's, a
// player's) while its tab shares its page scripts with other views: the
// tab the agent's click opened from it, then the popup the person's click
// opened. The frame cannot name its view; the press it follows does. In
// full screen its Escape reaches the interface; its button's popup opens as
// a window, each time.
TEST_F(GtkBrowserTest, APersonsClickInAFrameOfAnotherOriginCountsWhereTheTabSharesItsScripts) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  std::string other = server_.http_url("/frame-button");
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  server_.route("/frame-button", testing_support::HttpAnswer{
                                     200, "<!doctype html><html><body style=\"margin:0\">"
                                          "<button id=\"b\" style=\"display:block;width:100%;height:150px;border:0\">"
                                          "Sign in</button><div style=\"height:150px\"></div><script>"
                                          "document.getElementById('b').onclick = () => open('/red', '', 'width=300,height=200');"
                                          "parent.postMessage('ready', '*');</script></body></html>",
                                     {{"Content-Type", "text/html"}}});
  server_.route("/framing", testing_support::HttpAnswer{
                                200, "<!doctype html><html><body style=\"margin:0;height:600px\"><iframe src=\"" + other +
                                         "\" style=\"position:absolute;left:350px;top:250px;border:0;width:400px;"
                                         "height:300px\"></iframe><script>window.ready = false;"
                                         "addEventListener('message', (e) => { if (e.data === 'ready') window.ready = true; });"
                                         "</script></body></html>",
                                {{"Content-Type", "text/html"}}});
  testing_support::LogCapture log;
  open("t1", "/framing", {0, 0, 800, 600});
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a1-t1", "window.ready", "true"); }), "true");
  // the agent's click opens a tab from it, as its page calls stamp one
  {
    std::lock_guard lock(browser_->state.live_mutex);
    browser_->state.live->gesture_at = Clock::now();
  }
  on_worker([&] { return host_->evaluate("browser-a1-t1", "window.open('/red'); 1"); });
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        pump();
        return !log.matching("outcome=tab reason=agentGesture").empty();
      },
      10s));

  // a press in the frame, then Escape in full screen
  browser_fullscreen_flag(*browser_, "a1", "t1", true);
  gtk_window_present(GTK_WINDOW(window_));
  pump_for(300ms);
  take_events("browser:key");
  const auto [qx, qy] = on_screen(550, 480);
  ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", qx, qy)));
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a1-t1", "document.activeElement.tagName", "\"IFRAME\""); }),
            "\"IFRAME\"");
  ASSERT_TRUE(xdotool("key Escape"));
  std::vector<std::string> keys;
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        pump();
        for (auto& k : take_events("browser:key")) keys.push_back(std::move(k));
        return !keys.empty();
      },
      10s));
  pump_for(300ms);
  for (auto& k : take_events("browser:key")) keys.push_back(std::move(k));
  EXPECT_EQ(keys, std::vector<std::string>{R"({"agentId":"a1","key":"Escape","code":"Escape","ctrlKey":false,)"
                                           R"("metaKey":false,"shiftKey":false,"altKey":false,"inEditable":false,)"
                                           R"("released":false})"});
  browser_fullscreen_flag(*browser_, "a1", "t1", false);

  // the button: a window, and with that popup open another
  const auto [bx, by] = on_screen(550, 320);
  for (std::size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", bx, by)));
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          pump();
          return log.matching("outcome=window label=popup-").size() >= n;
        },
        10s))
        << fmt::format("{}", fmt::join(log.matching("browser."), "\n"));
    pump_for(300ms);
    EXPECT_EQ(popup_windows().size(), n);
  }
  for (const auto& line : log.matching("outcome=window label=popup-")) {
    const auto at = line.find("label=") + 6;
    (void)on_worker([&] { return host_->close(line.substr(at, line.find(' ', at) - at)); });
  }
}

// A page that calls window.open in a loop: three answers in the budget's
// ten seconds, each a line; nothing is built for the rest, and the main
// thread goes on meanwhile. A click then opens a tab, and nothing more; the
// next click's sized window.open a popup window of its size.
TEST_F(GtkBrowserTest, APageOpeningWindowsInALoopAddsAFewLinesAndAGestureGetsATab) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  server_.route("/flood", testing_support::HttpAnswer{
                              200, "<!doctype html><html><body style=\"margin:0;height:300px\"><script>"
                                   "window.opened = 0; window.flood = (ms) => { const end = Date.now() + ms;"
                                   "const t = setInterval(() => { for (let i = 0; i < 20; i++) { window.open('/red');"
                                   "window.opened++; } if (Date.now() > end) clearInterval(t); }, 5); };"
                                   "</script></body></html>",
                              {{"Content-Type", "text/html"}}});
  // the browser's clock, moved on past the budget's window instead of waiting it out
  std::atomic<std::int64_t> skew_ns{0};
  browser_->services.now = [&] { return Clock::now() + std::chrono::nanoseconds(skew_ns.load()); };
  testing_support::LogCapture log;
  open("t1", "/flood", {0, 0, 400, 300});
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a1-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  log.take();
  on_worker([&] { return host_->evaluate("browser-a1-t1", "flood(3000); 1"); });
  std::chrono::steady_clock::duration longest{};
  const auto until = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < until) {
    const auto before = std::chrono::steady_clock::now();
    pump();
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
    std::this_thread::sleep_for(2ms);
  }
  const std::string opened = on_worker([&] { return *host_->evaluate("browser-a1-t1", "window.opened"); });
  EXPECT_GT(std::stoi(opened), 100) << "the page went on calling";
  EXPECT_EQ(log.matching("browser.popup").size(), 3u) << "three refusals without a gesture, the rest unlogged";
  EXPECT_EQ(log.matching("outcome=refused reason=noGesture").size(), 3u);
  EXPECT_TRUE(take_events("browser:popup").empty());
  EXPECT_LT(longest, 250ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";

  // after the budget's window: the count in one line; a click in the page, then a tab
  skew_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(kPopupBudgetWindow).count();
  gtk_window_present(GTK_WINDOW(window_));
  auto [px, py] = on_screen(100, 100);
  ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", px, py)));
  pump_for(400ms);
  const std::string red = server_.http_url("/red");
  // one window or tab for each click: the tab's took the click, the window
  // of the same click opens nothing, the next click's does
  on_worker([&] {
    return host_->evaluate("browser-a1-t1", "window.open('" + red + "'); window.open('" + red +
                                                "', '', 'width=400,height=300'); 1");
  });
  pump_for(800ms);
  EXPECT_TRUE(log.matching("outcome=window").empty());
  ASSERT_TRUE(xdotool("click 1"));
  pump_for(400ms);
  on_worker([&] { return host_->evaluate("browser-a1-t1", "window.open('" + red + "', '', 'width=400,height=300'); 1"); });
  pump_for(800ms);
  ASSERT_EQ(log.matching("outcome=throttled").size(), 1u);
  EXPECT_NE(log.matching("outcome=throttled")[0].find(fmt::format("count={} ", std::stoi(opened) - 3)), std::string::npos)
      << log.matching("outcome=throttled")[0];
  EXPECT_EQ(take_events("browser:popup"), std::vector<std::string>{R"({"agentId":"a1","url":")" + red + R"("})"});
  const auto windows = log.matching("outcome=window label=popup-");
  ASSERT_EQ(windows.size(), 1u);
  const std::string label = windows[0].substr(windows[0].find("label=") + 6, windows[0].find(' ', windows[0].find("label=")) - windows[0].find("label=") - 6);
  EXPECT_EQ(on_worker([&] { return wait_for(label, "innerWidth + 'x' + innerHeight", "\"400x300\""); }), "\"400x300\"");
  (void)on_worker([&] { return host_->close(label); });
}

TEST_F(GtkBrowserTest, AHeldLiveTabIsCoveredByItsShieldWhoseKeysAndTakeOverWork) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  testing_support::LogCapture log;
  open("t1", "/red", {20, 30, 400, 300});
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a1-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  hold("t1");
  const std::string shield = "browser-shield-a1-t1";
  ASSERT_TRUE(host_->exists(shield));
  ASSERT_EQ(on_worker([&] { return wait_for(shield, "document.title", "\"vantory-shield\""); }), "\"vantory-shield\"");
  pump_for(300ms);
  // exactly over the view, above it
  const auto view_at = index_of("browser-a1-t1");
  const auto shield_at = index_of(shield);
  ASSERT_TRUE(view_at && shield_at);
  EXPECT_GT(*shield_at, *view_at);
  const GtkAllocation a = allocation_of(*shield_at - 1);
  EXPECT_EQ(a.x, 20);
  EXPECT_EQ(a.y, 30);
  EXPECT_EQ(a.width, 400);
  EXPECT_EQ(a.height, 300);
  // a view laid over it: the next placement puts the shield back on top
  host_->raise("browser-a1-t1");
  pump_for(100ms);
  ASSERT_LT(*index_of(shield), *index_of("browser-a1-t1"));
  on_worker([&] {
    browser_set_bounds(*browser_, "a1", {20, 30, 400, 300});
    return 0;
  });
  pump_for(100ms);
  EXPECT_GT(*index_of(shield), *index_of("browser-a1-t1"));
  EXPECT_EQ(log.matching("INFO browser.shield outcome=raised from=1 siblings=3").size(), 2u);
  // the veil dims the whole view: its pixels are translucent black
  auto pixels = on_worker([&] { return host_->snapshot(shield); });
  ASSERT_TRUE(pixels) << pixels.error();
  ASSERT_EQ(pixels->width, 400u);
  for (std::size_t at : {std::size_t{0}, static_cast<std::size_t>(pixels->width * pixels->height - 1)}) {
    const std::uint8_t* p = &pixels->rgba[at * 4];
    EXPECT_LE(p[0], 2);
    EXPECT_NEAR(p[3], 102, 3) << "alpha 0.4";
  }
  take_events("browser:hold");

  // keys on the shield: the application's chords go on, plain letters nowhere
  gtk_window_present(GTK_WINDOW(window_));
  auto [vx, vy] = on_screen(40, 40);
  ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", vx, vy)));
  pump_for(400ms);
  ASSERT_TRUE(xdotool("key a"));
  ASSERT_TRUE(xdotool("key ctrl+p"));
  pump_for(500ms);
  EXPECT_EQ(take_events("browser:key"),
            std::vector<std::string>{R"({"agentId":"a1","key":"p","code":"KeyP","ctrlKey":false,"metaKey":true,)"
                                     R"("shiftKey":false,"altKey":false,"inEditable":false,"released":false})"});
  EXPECT_TRUE(take_events("browser:hold").empty()) << "a click on the veil is no take-over";
  // the script once more: still one veil
  on_worker([&] { return host_->evaluate(shield, shield_script(*live().shield_nonce)); });
  EXPECT_EQ(on_worker([&] { return *host_->evaluate(shield, "document.querySelectorAll('[data-vantory-shield]').length"); }),
            "1");

  // "Take over"
  const std::string rect = on_worker([&] {
    return *host_->evaluate(shield, "(() => { const r = document.getElementById('takeover').getBoundingClientRect();"
                                    " return Math.round(r.x + r.width / 2) + ',' + Math.round(r.y + r.height / 2); })()");
  });
  const int bx = std::stoi(rect.substr(1));
  const int by = std::stoi(rect.substr(rect.find(',') + 1));
  auto [sx, sy] = on_screen(20 + bx, 30 + by);
  ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", sx, sy)));
  pump_for(800ms);
  EXPECT_EQ(take_events("browser:hold"),
            std::vector<std::string>{R"({"agentId":"a1","tabId":"t1","held":false,"message":null})"});
  EXPECT_FALSE(host_->exists(shield));
  EXPECT_FALSE(live().held);
  EXPECT_TRUE(taken_over(browser_->state, "a1", "t1"));
  EXPECT_EQ(log.matching("INFO browser.hold agent=a1 tab=t1 outcome=released reason=takenOver").size(), 1u);
  // the page below takes the clicks again
  EXPECT_FALSE(index_of(shield));
}

TEST_F(GtkBrowserTest, AStaleShieldsKeysAreRefused) {
  testing_support::LogCapture log;
  open("t1", "/red", {0, 0, 300, 200});
  hold("t1");
  const std::string first = *live().shield_nonce;
  // the pane goes to width 0 and back: a new shield with a new nonce
  on_worker([&] {
    browser_set_bounds(*browser_, "a1", {0, 0, 0, 200});
    return 0;
  });
  pump_for(200ms);
  on_worker([&] {
    browser_set_bounds(*browser_, "a1", {0, 0, 300, 200});
    return 0;
  });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!live().shield_nonce && std::chrono::steady_clock::now() < end) pump_for(50ms);
  ASSERT_TRUE(live().shield_nonce);
  EXPECT_NE(*live().shield_nonce, first);
  const std::string shield = "browser-shield-a1-t1";
  ASSERT_EQ(on_worker([&] { return wait_for(shield, "document.title", "\"vantory-shield\""); }), "\"vantory-shield\"");
  take_events("browser:hold");
  log.take();
  page_opens(shield, marker("/__browser_key?key=p&code=KeyP&ctrl=0&meta=1&shift=0&alt=0&editable=0&nonce=" + first));
  page_opens(shield, marker("/__browser_takeover?nonce=" + first));
  pump_for(500ms);
  EXPECT_TRUE(take_events("browser:key").empty());
  EXPECT_TRUE(take_events("browser:hold").empty());
  EXPECT_EQ(log.matching("DEBUG browser.key_refused reason=badKeyNonce").size(), 2u);
  EXPECT_TRUE(live().held);
}

TEST_F(GtkBrowserTest, CtrlChordsTypedInARealPageStayWithItAndTheFullscreenFlagLetsEscapeThrough) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  server_.route("/field", testing_support::HttpAnswer{200, std::string(kFieldPage), {{"Content-Type", "text/html"}}});
  open("t1", "/field", {0, 0, 400, 300});
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a1-t1", kLoaded, "\"complete http:\""); }), "\"complete http:\"");
  gtk_window_present(GTK_WINDOW(window_));
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay_));
  gtk_widget_grab_focus(GTK_WIDGET(g_list_nth_data(children, 1)));
  g_list_free(children);
  pump_for(500ms);
  ASSERT_EQ(on_worker([&] { return wait_for("browser-a1-t1", "document.activeElement.id", "\"f\""); }), "\"f\"");
  take_events("browser:key");

  ASSERT_TRUE(xdotool("key ctrl+p"));
  pump_for(400ms);
  ASSERT_TRUE(xdotool("key ctrl+Tab"));
  pump_for(400ms);
  ASSERT_TRUE(xdotool("key ctrl+k"));
  pump_for(400ms);
  ASSERT_TRUE(xdotool("key Escape"));  // in a field: the page's own
  pump_for(400ms);
  auto key = [](std::string_view k, std::string_view code, bool ctrl, bool meta, bool editable, bool released) {
    return fmt::format(R"({{"agentId":"a1","key":"{}","code":"{}","ctrlKey":{},"metaKey":{},"shiftKey":false,)"
                       R"("altKey":false,"inEditable":{},"released":{}}})",
                       k, code, ctrl, meta, editable, released);
  };
  // the interface acts on none of the Ctrl chords: they stay with the page
  EXPECT_TRUE(take_events("browser:key").empty());
  EXPECT_EQ(on_worker([&] { return *host_->evaluate("browser-a1-t1", "seen.filter((k) => k !== 'Control').join(',')"); }),
            "\"p,Tab,k,Escape\"");
  // a page's own keys are never taken for the user's
  on_worker([&] {
    return host_->evaluate("browser-a1-t1", "document.getElementById('f').dispatchEvent(new KeyboardEvent('keydown', "
                                            "{code: 'KeyP', key: 'p', ctrlKey: true, bubbles: true})); 1");
  });
  pump_for(300ms);
  EXPECT_TRUE(take_events("browser:key").empty());

  // the pane in full screen: Escape outside a field goes to the interface
  browser_fullscreen_flag(*browser_, "a1", "t1", true);
  pump_for(300ms);
  auto [px, py] = on_screen(100, 200);
  ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", px, py)));
  pump_for(400ms);
  ASSERT_TRUE(xdotool("key Escape"));
  pump_for(400ms);
  EXPECT_EQ(take_events("browser:key"), std::vector<std::string>{key("Escape", "Escape", false, false, false, false)});
  browser_fullscreen_flag(*browser_, "a1", "t1", false);
  pump_for(300ms);
  ASSERT_TRUE(xdotool("key Escape"));
  pump_for(400ms);
  EXPECT_TRUE(take_events("browser:key").empty()) << "out of full screen Escape is the page's again";
}

}  // namespace
}  // namespace browser
