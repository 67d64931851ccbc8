// Real views for the tests: a display of the test's own, a GTK window with
// an overlay, the WebKitGTK host on it with its data under a temporary
// folder, and this thread as GTK's main thread, whose queued work the test
// runs while a worker drives the host (as the commands and the tool calls
// drive it). Skips when there is no display. The folder goes once WebKit's
// processes of the test's views have ended.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/gtk_host.hpp"
#include "testing/display.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace browser_test {

class GtkViewsTest : public ::testing::Test {
 protected:
  explicit GtkViewsTest(std::string data_name = "browser-gtk") : data_(std::move(data_name)) {}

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
    browser::MainThread m;
    m.post = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      return true;
    };
    m.is_main = [this] { return std::this_thread::get_id() == main_thread_; };
    m.overlay = [this]() -> void* { return overlay_; };
    host_ = browser::make_gtk_host(std::move(m), data_.path(), stand_in_deadline_, eraser_);
  }

  // The data folder goes after this: WebKit's network and web processes
  // write into it until they end, which they do once the host has released
  // the contexts and the window its views.
  void TearDown() override {
    host_.reset();
    if (window_) gtk_widget_destroy(window_);
    const bool ended = testing_support::eventually(
        [this] {
          pump();
          return !testing_support::named_below("WebKit");
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "WebKit's processes still run 10 s after the host and its views went";
  }

  // Runs the queued main-thread work and GTK's pending events.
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
  // Runs `work` on a worker while this thread pumps; its result.
  template <class F>
  auto on_worker(F work) {
    auto result = std::async(std::launch::async, std::move(work));
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return result.get();
  }

  // What a worker's `work` gave, how long it took, and the longest pass of
  // this thread's loop meanwhile (a pass the host held shows there).
  template <class T>
  struct Timed {
    T result;
    std::chrono::steady_clock::duration took;
    std::chrono::steady_clock::duration longest;
  };
  // `on_worker`, timed.
  template <class F>
  auto on_worker_timed(F work) {
    const auto start = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, std::move(work));
    std::chrono::steady_clock::duration longest{};
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      const auto before = std::chrono::steady_clock::now();
      pump();
      longest = std::max(longest, std::chrono::steady_clock::now() - before);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    return Timed<decltype(result.get())>{result.get(), took, longest};
  }

  std::thread::id main_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  testing_support::TempDir data_;
  std::shared_ptr<browser::WebviewHost> host_;
  std::chrono::milliseconds stand_in_deadline_ = browser::kStandInDeadline;  // the host's, for SetUp
  std::shared_ptr<browser::StoreEraser> eraser_;  // the host's, for SetUp; none: the background one
};

}  // namespace browser_test
