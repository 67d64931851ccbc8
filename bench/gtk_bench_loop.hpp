// What the benchmarks that drive real GTK and WebKitGTK views share: a
// display of their own when none is set, and the main loop that runs GTK and
// the tasks posted to it while the benchmarks run on a thread of their own.
#pragma once

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "testing/display.hpp"

namespace bench_gtk {

// Starts a display into `desktop` when DISPLAY is unset and exports it;
// false (the reason on standard error) when it cannot start.
inline bool own_display_if_unset(std::optional<testing_support::TestDisplay>& desktop) {
  if (std::getenv("DISPLAY")) return true;
  desktop.emplace();
  if (!desktop->ok()) {
    std::fprintf(stderr, "%s\n", desktop->error().c_str());
    return false;
  }
  desktop->export_to_environment();
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return true;
}

// As own_display_if_unset, then GTK opened on the display.
inline bool open_display(std::optional<testing_support::TestDisplay>& desktop) {
  if (!own_display_if_unset(desktop)) return false;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "GTK could not open the display\n");
    return false;
  }
  return true;
}

// The main thread's queue: `post` from any thread, `run` on the main thread.
// `Main` has `mutex`, `tasks` (a deque of functions) and `done`.
template <class Main>
void post(Main& main, std::function<void()> task) {
  std::lock_guard lock(main.mutex);
  main.tasks.push_back(std::move(task));
  g_main_context_wakeup(nullptr);
}

// Runs the benchmarks on a thread of their own and GTK with the posted tasks
// here until they end.
template <class Main>
void run_benchmarks(Main& main) {
  std::thread runner([&main] {
    benchmark::RunSpecifiedBenchmarks();
    std::lock_guard lock(main.mutex);
    main.done = true;
    g_main_context_wakeup(nullptr);
  });
  for (;;) {
    std::deque<std::function<void()>> run;
    {
      std::lock_guard lock(main.mutex);
      if (main.done) break;
      run.swap(main.tasks);
    }
    for (auto& task : run) task();
    g_main_context_iteration(nullptr, run.empty());
  }
  runner.join();
}

}  // namespace bench_gtk
