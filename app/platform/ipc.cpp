/*
 * Runs admitted page calls one at a time on a single thread and routes each to the shell's handler
 * or a plug-in. push() queues a call under the mutex and wakes loop(), which takes it out,
 * releases the lock, publishes its tag for current_call() and runs it. stop() sets a flag that
 * ends the loop before the next queued call, then waits for the loop to report its end. Plugins
 * has its own mutex and returns shared pointers, so a plug-in removed during a call lives until
 * that call ends.
 */
#include "app/platform/ipc.hpp"

#include <pthread.h>

#include <exception>

#include <fmt/format.h>

namespace platform {

namespace {

// Points into a local of loop(), so it is valid only while the handler runs.
thread_local const CallTag* tl_current = nullptr;

}  // namespace

const CallTag* current_call() { return tl_current; }

bool Plugins::add(std::shared_ptr<const api::Plugin> plugin) {
  std::lock_guard lock(mutex_);
  for (const auto& p : plugins_) {
    if (p->name == plugin->name) return false;
  }
  plugins_.push_back(std::move(plugin));
  return true;
}

void Plugins::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::erase_if(plugins_, [&](const auto& p) { return p->name == name; });
}

std::shared_ptr<const api::Plugin> Plugins::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : plugins_) {
    if (p->name == name) return p;
  }
  return nullptr;
}

std::vector<std::shared_ptr<const api::Plugin>> Plugins::all() const {
  std::lock_guard lock(mutex_);
  return plugins_;
}

void dispatch_call(api::Invocation& call, const std::function<bool(api::Invocation&)>& shell, const Plugins& plugins) {
  try {
    if (call.module.empty()) {
      if (!shell || !shell(call)) call.resolver.error(fmt::format("Command {} not found", call.name));
      return;
    }
    auto plugin = plugins.find(call.module);
    if (!plugin) {
      call.resolver.error(fmt::format("plugin {} not found", call.module));
      return;
    }
    if (!plugin->invoke || !plugin->invoke(call)) call.resolver.error(fmt::format("Command {} not found", call.name));
  } catch (const std::exception& e) {
    call.resolver.error(fmt::format("Command {} failed: {}", call.name, e.what()));
  } catch (...) {
    call.resolver.error(fmt::format("Command {} failed", call.name));
  }
}

IpcThread::IpcThread(Run run) : run_(std::move(run)) {
  thread_ = std::thread([this] { loop(); });
}

IpcThread::~IpcThread() {
  if (thread_.joinable()) stop(kStopWait);
}

bool IpcThread::push(api::Invocation call, CallTag tag) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(Queued{std::move(call), tag});
      wake_.notify_one();
      return true;
    }
  }
  return false;  // `call` goes here, answering that it ended unanswered
}

void IpcThread::loop() {
  pthread_setname_np(pthread_self(), "vantory-ipc");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping wins over a filled queue: with three calls waiting, none of them starts.
    if (stopping_) break;
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    tl_current = &next.tag;
    run_(next.call);
    tl_current = nullptr;
    {
      api::Invocation gone = std::move(next.call);  // an unanswered resolver answers outside the lock
    }
    lock.lock();
  }
  // Emptied under the lock but destroyed after it is released, because destroying an unanswered
  // call sends its answer.
  std::deque<Queued> dropped;
  dropped.swap(queue_);
  finished_ = true;
  done_.notify_all();
  lock.unlock();
  dropped.clear();
}

bool IpcThread::stop(std::chrono::milliseconds deadline) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_one();
  // Testing finished_ also covers a loop that ended before this wait began.
  bool ended = done_.wait_for(lock, deadline, [&] { return finished_; });
  lock.unlock();
  if (ended) {
    thread_.join();
    return true;
  }
  thread_.detach();
  return false;
}

}  // namespace platform
