// Events into a page: App::emit of 1 KiB events into a page whose listener
// counts them (BM_emit_to_page) against plain webkit_web_view_evaluate_javascript
// of the same payloads into the same page (BM_evaluate_javascript). Each errs
// on a lost or reordered event. Runs the GTK shell on the main thread and the
// benchmarks on a thread of their own; starts Xvfb and a session bus when no
// display is set.
#include <stdlib.h>

#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "brief.hpp"
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "app/context/context.hpp"
#include "app/platform/shell.hpp"
#include "bench/gtk_bench_loop.hpp"
#include "testing/display.hpp"

namespace platform_testing {
// Times batches of numbered events going from native code into a page, each answered by one
// report. Two threads share the global Page: the runner thread sends a batch and sleeps in
// wait_batch, while the main thread runs the GTK loop, where the invoke handler stores the page's
// bench_done report and wakes the runner. Benchmarks start only after bench_ready, and a batch
// goes out only after the previous one was reported.
const app_context::AssetTable& test_pages();
}

namespace {

using namespace std::chrono_literals;

// Both the number of events sent per iteration and the count the page must report; the payload
// with i = 999 is marked last.
constexpr int kBatch = 1000;

struct Page {
  std::mutex mutex;  // guards the rest
  std::condition_variable cv;
  bool ready = false;
  int batches = 0;
  int last_count = 0;
  bool last_ordered = true;
  api::App* app = nullptr;
};

Page page;

// Doubled braces are literal ones to fmt. With i = 0 the text is 1027 bytes: 1000 of filler and 27
// of JSON around it.
std::string payload(int i, bool last) {
  static const std::string filler(1000, 'x');
  return fmt::format(R"({{"i":{},"last":{},"f":"{}"}})", i, last ? "true" : "false", filler);
}

// Waits for the page to report the batch after `before`.
bool wait_batch(int before, benchmark::State& state) {
  std::unique_lock lock(page.mutex);
  if (!page.cv.wait_for(lock, 60s, [&] { return page.batches > before; })) {
    state.SkipWithError("the page did not report the batch within 60 s");
    return false;
  }
  if (page.last_count != kBatch || !page.last_ordered) {
    state.SkipWithError(fmt::format("lost or reordered events: {} of {} arrived, ordered={}", page.last_count, kBatch,
                                    page.last_ordered)
                            .c_str());
    return false;
  }
  return true;
}

int batches() {
  std::lock_guard lock(page.mutex);
  return page.batches;
}

void BM_emit_to_page(benchmark::State& state) {
  std::vector<std::string> payloads;
  for (int i = 0; i < kBatch; ++i) payloads.push_back(payload(i, i + 1 == kBatch));
  for (auto _ : state) {
    // Read before the first send: read later, it could already include this batch's report, and
    // wait_batch would then wait for one that never comes.
    int before = batches();
    for (const auto& p : payloads) {
      if (!page.app->emit("bench", p)) {
        state.SkipWithError("emit failed");
        return;
      }
    }
    if (!wait_batch(before, state)) return;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_evaluate_javascript(benchmark::State& state) {
  std::vector<std::string> scripts;
  for (int i = 0; i < kBatch; ++i) scripts.push_back("__benchTake(" + payload(i, i + 1 == kBatch) + ");");
  auto window = page.app->window("main");
  for (auto _ : state) {
    int before = batches();
    // WebKitGTK must be used from the main thread, so the whole batch is posted there as one task.
    auto posted = page.app->run_on_main([&scripts, window] {
      auto* view = static_cast<WebKitWebView*>(window->native_webview().handle);
      for (const auto& s : scripts) {
        webkit_web_view_evaluate_javascript(view, s.data(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      }
    });
    if (!posted) {
      state.SkipWithError("run_on_main failed");
      return;
    }
    if (!wait_batch(before, state)) return;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Wall time, because the work is done on the main thread and in the web process while this thread
// sleeps. Each benchmark is registered twice, in alternation, so drift during the run shows as a
// gap between its two results.
BENCHMARK(BM_emit_to_page)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();
BENCHMARK(BM_evaluate_javascript)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();
BENCHMARK(BM_emit_to_page)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();
BENCHMARK(BM_evaluate_javascript)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // a display of our own when none is set
  std::optional<testing_support::TestDisplay> desktop;
  if (!bench_gtk::own_display_if_unset(desktop)) return 1;
  auto context = app_context::main_window_context(platform_testing::test_pages());
  if (!context) return 101;
  std::thread runner;
  api::Builder builder;
  builder.invoke = [](api::Invocation& call) {
    if (call.command == "bench_ready") {
      std::lock_guard lock(page.mutex);
      page.ready = true;
      page.cv.notify_all();
    } else if (call.command == "bench_done") {
      boost::system::error_code ec;
      auto v = boost::json::parse(call.json() ? *call.json() : "{}", ec);
      std::lock_guard lock(page.mutex);
      // A report that is not a JSON object gives -1, which can't equal kBatch, so wait_batch fails
      // it. to_number accepts the count whether it was parsed as an integer or a double.
      page.last_count = !ec && v.is_object() ? static_cast<int>(v.at("count").to_number<double>()) : -1;
      page.last_ordered = !ec && v.is_object() && v.at("ordered").as_bool();
      // Raised under the same lock as the two results, so a woken waiter reads the values of this
      // batch.
      ++page.batches;
      page.cv.notify_all();
    } else {
      return false;
    }
    call.resolver.null();
    return true;
  };
  builder.setup = [&runner](api::App& app) {
    page.app = &app;
    runner = std::thread([&app] {
      {
        // The inner block releases the mutex before the benchmarks run, since batches() and
        // wait_batch lock it again on this same thread.
        std::unique_lock lock(page.mutex);
        if (!page.cv.wait_for(lock, 60s, [] { return page.ready; })) {
          std::fprintf(stderr, "the bench page did not load\n");
          app.exit(1);
          return;
        }
      }
      benchmark::RunSpecifiedBenchmarks();
      app.exit(0);
    });
  };
  platform::Options options;
  options.main_url = "bench.html";
  int code = platform::run(std::move(builder), **context, options);
  // The thread exists only if setup ran. It must be joined before main returns, as destroying a
  // joinable std::thread ends the process.
  if (runner.joinable()) runner.join();
  return code;
}
