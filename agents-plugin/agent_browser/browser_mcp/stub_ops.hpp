// Browser operations of the server's tests: one synced tab "t1", every page
// operation answering at once, and a wait_loaded that can be held until the
// test lets it go (a long tool call in flight).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents-plugin/agent_browser/browser_mcp/app_server.hpp"
#include "agents-plugin/agent_browser/browser_mcp/tools.hpp"

namespace browser_mcp::testing_ops {

// Answers each browser operation with a fixed value, so a tool call runs through with no browser
// behind it. Two things change: the list of URLs given to open_or_navigate, and a gate that
// wait_loaded passes. One mutex guards both. A test closes the gate, starts a tool call on another
// thread, polls until a wait is counted, then opens the gate again. The server reaches the same
// instance through the shared pointer that stub_parts wraps.
class StubOps final : public tools::BrowserOps {
 public:
  // Holds wait_loaded until release_wait().
  void hold_waits() {
    // Close the gate before the call under test starts; a wait that has already passed it is not
    // called back.
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release_wait() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    // The waiters test hold_ again under the mutex, so they go on only after this function has let
    // it go.
    cv_.notify_all();
  }
  // Whether a wait_loaded is in progress.
  bool waiting() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }
  // Returns a copy made under the lock, so a test can read it while a call on another thread adds
  // URLs.
  std::vector<std::string> navigated() {
    std::lock_guard lock(mutex_);
    return navigated_;
  }

  // The guard's callback does nothing, so this lease lets calls overlap; only the call lock keeps
  // them apart.
  std::optional<tools::LeaseGuard> lease(std::string_view) override { return tools::LeaseGuard([] {}); }
  // False means no view had to be built, so prepare_tab skips its own wait_loaded.
  tools::OpResult<bool> ensure_view(std::string_view, std::string_view) override { return false; }
  std::vector<tools::TabInfo> tabs(std::string_view) override { return {{"t1", "example.com", "Example", true, false}}; }
  tools::OpResult<std::string> open_or_navigate(std::string_view, std::optional<std::string_view>, std::string_view url,
                                                bool) override {
    std::lock_guard lock(mutex_);
    navigated_.emplace_back(url);
    return std::string("t1");
  }
  tools::LoadWait wait_loaded(std::string_view, std::string_view, std::uint64_t) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Waiting gives up the mutex, which lets waiting() and release_wait() in meanwhile. The
    // timeout argument is ignored: a held wait ends only through release_wait().
    cv_.wait(lock, [&] { return !hold_; });
    --waiting_;
    return tools::LoadWait::Loaded;
  }
  // Not empty, so the title polling in run_navigate ends at its first check.
  std::string title(std::string_view, std::string_view) override { return "Example"; }
  std::string host(std::string_view, std::string_view) override { return "example.com"; }
  tools::OpResult<> hold(std::string_view, std::string_view) override { return {}; }
  std::optional<tools::Released> release_tab(std::string_view, std::optional<std::string>,
                                             std::optional<std::string>) override {
    return tools::Released{"t1", false};
  }
  bool taken_over(std::string_view, std::string_view) override { return false; }
  tools::OpResult<json::Object> page_call(std::string_view, std::string_view, std::string_view,
                                          json::Object) override {
    return json::Object();
  }
  bool text_present(std::string_view, std::string_view, std::string_view) override { return true; }
  bool selector_present(std::string_view, std::string_view, std::string_view) override { return true; }
  tools::OpResult<tools::Evaluated> evaluate(std::string_view, std::string_view, std::string_view) override {
    return tools::Evaluated{"2", false};
  }
  tools::OpResult<tools::Screenshot> screenshot(std::string_view, std::string_view, std::uint32_t) override {
    return std::unexpected(std::string("Screenshot failed"));
  }
  tools::OpResult<std::string> console(std::string_view, std::string_view, std::optional<std::string>,
                                       std::optional<std::string>, bool) override {
    return std::string("(no console entries)");
  }
  tools::OpResult<std::string> network(std::string_view, std::string_view, std::optional<std::string>,
                                       std::optional<std::string>, bool) override {
    return std::string("(no network entries)");
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  int waiting_ = 0;
  std::vector<std::string> navigated_;
};

// The application server's parts over `ops`, one call lock for every agent.
inline AppBrowserMcp::Parts stub_parts(std::shared_ptr<StubOps> ops) {
  AppBrowserMcp::Parts parts;
  // The closure below shares this one mutex, so a call held in wait_loaded also blocks the calls
  // of other agents.
  auto lock = std::make_shared<std::mutex>();
  parts.locks = [lock](std::string_view) { return lock; };
  parts.ops = [ops = std::move(ops)] { return ops; };
  return parts;
}

}  // namespace browser_mcp::testing_ops
