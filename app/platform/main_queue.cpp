#include "app/platform/main_queue.hpp"

#include <glib.h>

#include <exception>

#include <fmt/format.h>

#include "kit/spawn_gate.hpp"

namespace platform {

bool MainQueue::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    if (!scheduled_) {
      scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) {
    // the source holds the queue alive until it has run
    auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::run_batch, keep,
                    [](void* p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  }
  return true;
}

int MainQueue::run_batch(void* self) {
  (*static_cast<std::shared_ptr<MainQueue>*>(self))->drain();
  return G_SOURCE_REMOVE;
}

void MainQueue::drain() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    scheduled_ = false;
  }
  for (auto& task : batch) {
    try {
      task();
    } catch (const std::exception& e) {
      spawn_gate::log_line(fmt::format("[vantory] ERROR shell.main-task-failed err={}", e.what()));
    } catch (...) {
      spawn_gate::log_line("[vantory] ERROR shell.main-task-failed err=unknown");
    }
    task = nullptr;
  }
}

void MainQueue::close() {
  std::vector<std::function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left.swap(tasks_);
  }
  left.clear();
}

bool MainQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace platform
