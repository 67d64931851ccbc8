// The browser tools' screenshot of an agent's hidden 1280 × 800 background
// view: the capture through the WebKitGTK host, the blank check, PNG and
// Base64 (BM_screenshot), against a bare WebKitWebView of the same size
// showing the same loopback page, captured and written as PNG with cairo's
// cairo_surface_write_to_png_stream (BM_cairo_png). The goal: the tools'
// screenshot keeps at least 0.5 of the bare rate. GTK runs on the main
// thread, the benchmarks on a thread of their own; a display of the bench's
// own when none is set.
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
#include "agents-plugin/agent_browser/browser_mcp/ops.hpp"
#include "bench/gtk_bench_loop.hpp"
#include "testing/https_server.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// A page with text and colour on every row, so the PNG is not trivial.
std::string page() {
  std::string body;
  // The hue moves 6 degrees a row, from 0 at row 0 to 354 at row 59, so no two rows share a
  // colour.
  for (int i = 0; i < 60; ++i) {
    body += "<p style=\"margin:0;background:hsl(" + std::to_string(i * 6) + ",70%,60%)\">row " + std::to_string(i) +
            " of the screenshot page, with some words in it</p>";
  }
  // With no margin on the body or the rows, the coloured bands touch and leave no white gaps
  // between them.
  return "<!doctype html><html><head><title>bench</title></head><body style=\"margin:0\">" + body + "</body></html>";
}

struct Main {
  std::mutex mutex;  // guards the rest
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::thread::id id;
  bool done = false;
  // Set by the load handler and polled by main, which starts the benchmarks only once it is true.
  bool raw_loaded = false;
  // Finished snapshot requests, counting those that gave no surface. Never reset, so a waiter
  // looks for a rise above the value it read before.
  std::uint64_t raw_shots = 0;
  // Size of the latest PNG, 0 when the snapshot gave no surface.
  std::size_t raw_bytes = 0;
  GtkWidget* overlay = nullptr;
  // One view, loaded once by main and captured again in each iteration.
  WebKitWebView* raw_view = nullptr;
  std::string url;
};
Main main_thread;

void post(std::function<void()> task) { bench_gtk::post(main_thread, std::move(task)); }

testing_support::TempDir* data = nullptr;

// The tab is opened, loaded and given time to paint before the loop, so the timing covers the
// screenshot calls alone.
void BM_screenshot(benchmark::State& state) {
  browser::MainThread m;
  m.post = [](std::function<void()> task) {
    post(std::move(task));
    return true;
  };
  m.is_main = [] { return std::this_thread::get_id() == main_thread.id; };
  m.overlay = []() -> void* { return main_thread.overlay; };
  browser::Services s;
  s.host = browser::make_gtk_host(std::move(m), data->path());
  // Drops each event and reports success; the bench has no listener.
  s.emit = [](std::string_view, std::string) -> std::expected<void, std::string> { return {}; };
  // The agent "a1" is registered nowhere, so any id is accepted.
  s.agent_known = [](std::string_view) { return true; };
  s.pressure = [] { return std::optional<int>(1); };
  browser::Browser b(std::move(s));
  // Declared before `ops`, which is built from it, and so destroyed after it.
  browser_mcp::ops::LogCursors cursors;
  browser_mcp::ops::AppOps ops(b, cursors);
  // No tab is named here; the id that comes back is what the later calls pass on.
  auto tab = ops.open_or_navigate("a1", std::nullopt, main_thread.url, false);
  if (!tab) {
    state.SkipWithError(tab.error().c_str());
    return;
  }
  // Any outcome other than Loaded ends the benchmark before its first iteration.
  if (ops.wait_loaded("a1", *tab, 30000) != browser_mcp::tools::LoadWait::Loaded) {
    state.SkipWithError("the page did not load");
    return;
  }
  std::this_thread::sleep_for(500ms);  // painted
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto shot = ops.screenshot("a1", *tab, 1280);
    if (!shot) {
      state.SkipWithError(shot.error().c_str());
      break;
    }
    bytes = shot->png_base64.size();
    // Keeps the compiler from treating the encoded text as unused.
    benchmark::DoNotOptimize(shot->png_base64.data());
  }
  // The length of the Base64 text of the last shot, not of the PNG. Base64 makes 4 characters of 3
  // bytes, so a 30,000 byte PNG shows here as 40,000; allow for that beside png_bytes.
  state.counters["base64_bytes"] = static_cast<double>(bytes);
  // Reached after a failed screenshot too, since the loop breaks and does not return.
  browser::close_view(b, "a1", *tab);
}

// Cairo hands over the PNG in pieces, in order, and `closure` is the string that gathers them. Any
// status but success would make cairo stop writing.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The callback encodes the PNG before it raises raw_shots, so an iteration lasts through both the
// capture and the encoding.
void BM_cairo_png(benchmark::State& state) {
  for (auto _ : state) {
    std::uint64_t before = 0;
    {
      // Read before the request is posted: with 7 shots so far the wait below ends at 8, even if
      // the snapshot finishes before the wait begins. The braces release the mutex ahead of post,
      // which works on the same Main.
      std::lock_guard lock(main_thread.mutex);
      before = main_thread.raw_shots;
    }
    post([] {
      webkit_web_view_get_snapshot(
          main_thread.raw_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer) {
            // The caller owns the surface and must destroy it. A failed snapshot gives null; it is
            // still counted below, with 0 bytes, so the benchmark does not wait out its limit.
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            std::string png;
            if (surface) {
              cairo_surface_write_to_png_stream(surface, append_png, &png);
              cairo_surface_destroy(surface);
            }
            // Locked only after the encoding, so the mutex is not held during the slow part.
            std::lock_guard lock(main_thread.mutex);
            ++main_thread.raw_shots;
            main_thread.raw_bytes = png.size();
            main_thread.cv.notify_all();
          },
          nullptr);
    });
    std::unique_lock lock(main_thread.mutex);
    if (!main_thread.cv.wait_for(lock, 30s, [&] { return main_thread.raw_shots > before; })) {
      state.SkipWithError("no snapshot");
      break;
    }
  }
  // The lock inside the loop ended with its iteration, also on break, so the mutex can be taken
  // again here.
  std::lock_guard lock(main_thread.mutex);
  state.counters["png_bytes"] = static_cast<double>(main_thread.raw_bytes);
}

// The capture and encoding happen on the main thread while this one sleeps, so wall time is
// measured and not this thread's CPU time.
BENCHMARK(BM_cairo_png)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();
BENCHMARK(BM_screenshot)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::optional<testing_support::TestDisplay> desktop;
  if (!bench_gtk::open_display(desktop)) return 1;
  testing_support::TempDir dir{"browser-mcp-bench"};
  data = &dir;
  testing_support::HttpsServer site;
  site.route("/page", testing_support::HttpAnswer{200, page(), {{"Content-Type", "text/html"}}});
  main_thread.url = site.http_url("/page");
  main_thread.id = std::this_thread::get_id();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Larger than 1280 × 800, so the bare view fits whole.
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  main_thread.overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(main_thread.overlay), gtk_drawing_area_new());
  gtk_container_add(GTK_CONTAINER(window), main_thread.overlay);
  gtk_widget_show_all(window);

  // the bare view: 1280 × 800 at the overlay's origin, the same page
  auto* raw = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // Without start alignment the overlay would stretch the view to its own size, and the size
  // request would only be a minimum.
  gtk_widget_set_halign(GTK_WIDGET(raw), GTK_ALIGN_START);
  gtk_widget_set_valign(GTK_WIDGET(raw), GTK_ALIGN_START);
  gtk_widget_set_size_request(GTK_WIDGET(raw), 1280, 800);
  // Connected before the load begins. The handler runs on the main thread, from within the event
  // loop below.
  g_signal_connect(raw, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::lock_guard lock(main_thread.mutex);
                     main_thread.raw_loaded = true;
                   }),
                   nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(main_thread.overlay), GTK_WIDGET(raw));
  gtk_widget_show(GTK_WIDGET(raw));
  webkit_web_view_load_uri(raw, main_thread.url.c_str());
  main_thread.raw_view = raw;
  const auto until = std::chrono::steady_clock::now() + 30s;
  // GTK events must be handled here by hand, as the benchmarks' loop has not started. The mutex is
  // released before each round: the load handler takes it on this same thread and would deadlock
  // otherwise.
  for (;;) {
    {
      std::lock_guard lock(main_thread.mutex);
      if (main_thread.raw_loaded) break;
    }
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "the bare view did not load\n");
      return 1;
    }
    // FALSE makes the call return at once when nothing is pending, so the time limit is still
    // checked; the short sleep keeps the loop from spinning.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }

  bench_gtk::run_benchmarks(main_thread);
  gtk_widget_destroy(window);
  return 0;
}
