// GTK's main thread for tests of real views: the test's own display, a
// window holding an overlay (where agents' views go), the queue of tasks
// other threads post to the main thread, and a way to run work on a worker
// while the test's thread serves GTK. Test code only; the test's thread is
// GTK's main thread.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "agents-plugin/agent_browser/browser/gtk_host.hpp"
#include "testing/display.hpp"

// GTK, GLib, fontconfig and WebKit keep caches for the life of the process.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libgdk_pixbuf\n"
         "leak:libatk\nleak:libX11.so\nleak:libwebkit2gtk\nleak:libjavascriptcore\n";
}

namespace browser_test {

class GtkMain {
 public:
  GtkMain() = default;
  GtkMain(const GtkMain&) = delete;
  GtkMain& operator=(const GtkMain&) = delete;
  ~GtkMain() { stop(); }

  // Opens the display, GTK and a 1000 × 700 window with the overlay; empty
  // when all is ready, else why not (the test is then skipped).
  std::string start() {
    auto& display = testing_support::TestDisplay::shared();
    if (!display.ok()) return display.error();
    display.export_to_environment();
    static const bool inited = gtk_init_check(nullptr, nullptr);
    if (!inited) return "GTK could not open the display";
    main_thread_ = std::this_thread::get_id();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 700);
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay_), gtk_drawing_area_new());
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show_all(window_);
    return {};
  }
  // Destroys the window and lets GTK finish with it.
  void stop() {
    if (!window_) return;
    gtk_widget_destroy(window_);
    window_ = nullptr;
    overlay_ = nullptr;
    pump_for(std::chrono::milliseconds(100));
  }

  GtkWidget* window() const { return window_; }
  GtkWidget* overlay() const { return overlay_; }

  // How a host reaches this main thread and its overlay.
  browser::MainThread main_thread() {
    browser::MainThread m;
    m.post = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      return true;
    };
    m.is_main = [this] { return std::this_thread::get_id() == main_thread_; };
    m.overlay = [this]() -> void* { return overlay_; };
    return m;
  }

  // Runs the posted tasks and GTK's pending events once.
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
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Runs `work` on a worker while this thread serves GTK; its result.
  template <class F>
  auto on_worker(F work) {
    auto result = std::async(std::launch::async, std::move(work));
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return result.get();
  }

 private:
  std::thread::id main_thread_;
  std::mutex mutex_;  // guards tasks_
  std::deque<std::function<void()>> tasks_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
};

}  // namespace browser_test
