// Work handed to the GTK main thread from any thread: one queue, drained by
// one idle source of the default main context at a time, in the order the
// tasks were posted. Once closed it takes no more tasks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // The calling thread is the main thread.
  MainQueue() : main_(std::this_thread::get_id()) {}

  // Queues `task`; false (task destroyed by the caller's thread) once closed.
  bool post(std::function<void()> task);
  // Closes the queue and destroys the tasks that did not run, on the calling
  // (main) thread.
  void close();
  bool closed() const;
  bool on_main() const { return std::this_thread::get_id() == main_; }
  std::thread::id main_id() const { return main_; }

 private:
  static int run_batch(void* self);  // the idle source's callback
  void drain();

  const std::thread::id main_;
  mutable std::mutex mutex_;  // guards tasks_, scheduled_, closed_; taken alone
  std::vector<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace platform
