// Page calls past the gate, free of GTK: the plug-ins by name, the rules that
// route one call to the shell's handler or a plug-in, and the one
// "vantory-ipc" thread that runs the calls in the order they were admitted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/api/app.hpp"

namespace platform {

// Which page a call came from: the web view's id and its page generation
// when the call was made. The event group reads it.
struct CallTag {
  std::uint64_t webview = 0;
  std::uint64_t generation = 0;
};

// The tag of the call running on this thread (the vantory-ipc thread, inside
// a handler); null elsewhere.
const CallTag* current_call();

// The registered plug-ins, by name, in registration order.
class Plugins {
 public:
  // False when the name is taken.
  bool add(std::shared_ptr<const api::Plugin> plugin);
  void remove(std::string_view name);
  std::shared_ptr<const api::Plugin> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::shared_ptr<const api::Plugin>> all() const;

 private:
  mutable std::mutex mutex_;  // guards plugins_; taken alone
  std::vector<std::shared_ptr<const api::Plugin>> plugins_;
};

// Routes one admitted call: a bare name to `shell` (not handled: "Command
// <name> not found"), "plugin:<m>|<c>" to plug-in m ("plugin <m> not found"
// when absent; not handled: "Command <name> not found"). A handler that
// throws answers its text.
void dispatch_call(api::Invocation& call, const std::function<bool(api::Invocation&)>& shell, const Plugins& plugins);

// The one thread that runs page calls in order.
class IpcThread {
 public:
  using Run = std::function<void(api::Invocation&)>;
  // Starts the thread "vantory-ipc"; `run` handles each call there.
  explicit IpcThread(Run run);
  IpcThread(const IpcThread&) = delete;
  IpcThread& operator=(const IpcThread&) = delete;
  // Stops it (stop(kStopWait)) if still running.
  ~IpcThread();

  // Queues a call; false (the call answered "<name> ended without an
  // answer" when it goes) once stopped.
  bool push(api::Invocation call, CallTag tag);

  // Takes no more calls, lets the running call end, drops the queued ones,
  // and joins the thread within `deadline`. A thread stuck in a handler past
  // it is detached (false): it must not outlive what its handlers reach.
  bool stop(std::chrono::milliseconds deadline);

  static constexpr std::chrono::milliseconds kStopWait{5000};

 private:
  struct Queued {
    api::Invocation call;
    CallTag tag;
  };
  void loop();

  Run run_;
  std::mutex mutex_;  // guards queue_, stopping_, finished_; taken alone
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Queued> queue_;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace platform
