// An agent's new tab, opened until its page has loaded: browser_open over
// the WebKitGTK host, with the state, the page script and the bookkeeping
// (BM_browser_open), against a bare WebKitWebView laid on the same overlay,
// loading the same loopback page until its load finishes, then destroyed
// (BM_raw_webview). The goal: the open keeps at least 0.8 of the bare rate.
// GTK runs on the main thread, the benchmarks on a thread of their own; a
// display and a session bus of the bench's own when none is set.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "brief.hpp"

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/gtk_host.hpp"
#include "agents-plugin/agent_browser/browser/handlers.hpp"
#include "bench/gtk_bench_loop.hpp"
#include "testing/https_server.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// The page names no script, style sheet or image, so a load needs nothing beyond this one answer.
constexpr std::string_view kPage =
    "<!doctype html><html><head><title>bench</title></head><body><p>a local page</p></body></html>";

// The main thread's queue and the loads the benchmarks wait for.
struct Main {
  std::mutex mutex;  // guards the rest
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  // Set by main before the benchmarks start and only read afterwards.
  std::thread::id id;
  // Never reset, and raised by both benchmarks, so a waiter compares it with a value it read
  // earlier.
  std::uint64_t loads = 0;  // finished loads so far
  bool done = false;
  GtkWidget* overlay = nullptr;
  WebKitWebContext* raw_context = nullptr;
  // The bare view now on the overlay, or null. The overlay owns it, and only posted tasks touch
  // this pointer.
  WebKitWebView* raw_view = nullptr;
  std::string url;
};
Main main_thread;

// Returns without a result from the task; a caller that needs to know its effect waits for a load
// to be counted.
void post(std::function<void()> task) { bench_gtk::post(main_thread, std::move(task)); }

void note_load() {
  std::lock_guard lock(main_thread.mutex);
  ++main_thread.loads;
  main_thread.cv.notify_all();
}

// `count` is an absolute total, not a number of further loads. With 4 loads before an open the
// caller waits for 5, and a load that finished before this call still satisfies it. False means 30
// seconds went by without it.
bool wait_loads(std::uint64_t count) {
  std::unique_lock lock(main_thread.mutex);
  return main_thread.cv.wait_for(lock, 30s, [&] { return main_thread.loads >= count; });
}

// Read this before starting a load. Read afterwards, it could already include that load, and the
// wait would then be for one more that never comes.
std::uint64_t loads_now() {
  std::lock_guard lock(main_thread.mutex);
  return main_thread.loads;
}

testing_support::TempDir* data = nullptr;

void BM_browser_open(benchmark::State& state) {
  browser::MainThread m;
  m.post = [](std::function<void()> task) {
    post(std::move(task));
    return true;
  };
  // False on the benchmark thread, where browser_open is called from.
  m.is_main = [] { return std::this_thread::get_id() == main_thread.id; };
  m.overlay = []() -> void* { return main_thread.overlay; };
  browser::Services s;
  s.host = browser::make_gtk_host(std::move(m), data->path());
  // Answers that any project and agent exist, since the bench registers neither "p1" nor "a1".
  s.agent_profiles = [](std::string_view, std::string_view) {
    browser::AgentProfiles p;
    p.project_found = p.agent_found = true;
    return p;
  };
  // A fixed value, so the state of the machine does not enter here.
  s.pressure = [] { return std::optional<int>(1); };
  browser::Browser* self = nullptr;
  // The services must exist before the Browser built from them, so the handlers reach it through
  // `self`, captured by reference. They must not run until `self` is set below.
  s.handlers = [&self] {
    browser::ViewHandlers h = browser::view_handlers(*self, "a1", "default");
    // Copied before h.load is replaced; the wrapper calls the original through it and not itself.
    // The original runs first, so its work is done before the load is counted.
    auto inner = h.load;
    h.load = [inner](const std::string& label, bool finished, const std::string& url) {
      inner(label, finished, url);
      // A finished about:blank is not counted; it would end the wait before the served page had
      // loaded.
      if (finished && url.starts_with("http")) note_load();
    };
    return h;
  };
  browser::Browser b(std::move(s));
  self = &b;
  // Gives each open of this run a fresh id: t1, t2 and so on. The library may call this function
  // several times, and each call starts at t1 with a Browser of its own.
  int tab = 0;
  for (auto _ : state) {
    const std::uint64_t before = loads_now();
    browser::OpenRequest r{"p1", "a1", "t" + std::to_string(++tab), main_thread.url, {0, 0, 800, 600}, false};
    if (auto opened = browser::browser_open(b, r); !opened) {
      state.SkipWithError(opened.error().c_str());
      break;
    }
    if (!wait_loads(before + 1)) {
      state.SkipWithError("the page did not load");
      break;
    }
  }
  // Runs after the timed loop, also when an iteration failed and broke out of it.
  browser::unload_live(b, "a1", "agentClosed");
}

void BM_raw_webview(benchmark::State& state) {
  for (auto _ : state) {
    const std::uint64_t before = loads_now();
    post([] {
      // The view of the previous iteration goes first, so its destruction counts towards this
      // iteration's time.
      if (main_thread.raw_view) gtk_widget_destroy(GTK_WIDGET(main_thread.raw_view));
      auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", main_thread.raw_context, nullptr));
      // Connected before the load starts, so the finished event cannot be missed. The lambda
      // captures nothing, which lets + turn it into the plain function pointer G_CALLBACK needs.
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) note_load();
                       }),
                       nullptr);
      main_thread.raw_view = view;
      gtk_overlay_add_overlay(GTK_OVERLAY(main_thread.overlay), GTK_WIDGET(view));
      gtk_widget_show(GTK_WIDGET(view));
      webkit_web_view_load_uri(view, main_thread.url.c_str());
    });
    if (!wait_loads(before + 1)) {
      state.SkipWithError("the page did not load");
      break;
    }
  }
  // Destroys the last view. The pointer must be cleared as well, or the first task of a later run
  // would destroy the same widget again.
  post([] {
    if (main_thread.raw_view) gtk_widget_destroy(GTK_WIDGET(main_thread.raw_view));
    main_thread.raw_view = nullptr;
  });
}

// The benchmark thread mostly sleeps while the page loads, so its CPU time would say little; wall
// time sets the rate.
BENCHMARK(BM_raw_webview)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();
BENCHMARK(BM_browser_open)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Declared at this level so that whatever display it comes to hold lasts until main returns.
  std::optional<testing_support::TestDisplay> desktop;
  if (!bench_gtk::open_display(desktop)) return 1;
  testing_support::TempDir dir{"browser-bench"};
  data = &dir;
  testing_support::HttpsServer site;
  site.route("/page", testing_support::HttpAnswer{200, std::string(kPage), {{"Content-Type", "text/html"}}});
  main_thread.url = site.http_url("/page");
  main_thread.id = std::this_thread::get_id();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  main_thread.overlay = gtk_overlay_new();
  // The overlay's ordinary child; the web views are laid above it.
  gtk_container_add(GTK_CONTAINER(main_thread.overlay), gtk_drawing_area_new());
  gtk_container_add(GTK_CONTAINER(window), main_thread.overlay);
  gtk_widget_show_all(window);
  // A folder apart from the path given to the browser host, for the bare views' data and cache.
  const auto raw_dir = (dir.path() / "raw").string();
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                            raw_dir.c_str(), "base-cache-directory", raw_dir.c_str(), nullptr));
  main_thread.raw_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
  // The context keeps its own reference to the manager, so this one can go.
  g_object_unref(manager);

  // The window, url, thread id and context must all be in place by now, as the benchmarks read
  // them.
  bench_gtk::run_benchmarks(main_thread);
  gtk_widget_destroy(window);
  return 0;
}
