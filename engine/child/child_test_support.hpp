// Helpers for the child module's tests: a running io_context, blocking waits
// with deadlines on watches and event broadcasts, and pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/child/events.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/process.hpp"
#include "runtime/watch.hpp"

namespace child_test {

// Records every signal the code under test asks to send; lets them through
// only when `allow` is set (default: none is sent, so no test signals a real
// process).
class RecordingFilter : public child::SignalFilter {
 public:
  explicit RecordingFilter(bool allow = false) : allow_(allow) {}
  bool may_signal(std::uint32_t pid, int signal) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(pid, signal);
    return allow_;
  }
  std::vector<std::pair<std::uint32_t, int>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;  // guards asked_
  std::vector<std::pair<std::uint32_t, int>> asked_;
  bool allow_;
};

using namespace std::chrono_literals;

// An io_context run by two threads for the test's lifetime.
class IoRunner {
 public:
  IoRunner() : guard_(io.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;
  ~IoRunner() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Blocks until the watch's value satisfies `pred`, or `timeout`; the last value seen.
template <class T, class Pred>
bool wait_watch(runtime::Watch<T>& watch, Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto rx = watch.subscribe();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(rx.get_and_mark())) return true;
    auto sem = std::make_shared<std::binary_semaphore>(0);
    const auto ticket = rx.notify_when_changed([sem] { sem->release(); });
    if (!sem->try_acquire_until(deadline)) {
      rx.cancel_wake(ticket);
      return pred(rx.get());
    }
  }
}
inline bool wait_true(const std::shared_ptr<runtime::Watch<bool>>& flag, std::chrono::milliseconds timeout = 10s) {
  return wait_watch(*flag, [](bool v) { return v; }, timeout);
}

// A subscriber that collects a child's published messages.
class EventLog {
 public:
  explicit EventLog(child::Events& events) : rx_(events.subscribe()) {}

  // The next message, or none after `timeout`.
  std::optional<protocol::ServerMsg> next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto got = rx_.try_recv();
      if (auto* e = std::get_if<0>(&got)) return (*e)->msg;
      if (std::holds_alternative<runtime::Closed>(got)) return std::nullopt;
      if (std::holds_alternative<runtime::Lagged>(got)) continue;
      auto sem = std::make_shared<std::binary_semaphore>(0);
      const auto ticket = rx_.notify_when_ready([sem] { sem->release(); });
      if (!sem->try_acquire_until(deadline)) {
        rx_.cancel_wake(ticket);
        return std::nullopt;
      }
    }
  }

  // Every message up to and including the first of kind T (empty when none came).
  template <class T>
  std::vector<protocol::ServerMsg> until(std::chrono::milliseconds timeout = 10s) {
    std::vector<protocol::ServerMsg> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      auto m = next(left);
      if (!m) return {};
      out.push_back(*m);
      if (std::holds_alternative<T>(*m)) return out;
    }
  }

 private:
  child::EventReceiver rx_;
};

struct TestPipe {
  child::Fd read, write;
};
inline TestPipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {child::Fd(fds[0]), child::Fd(fds[1])};
}
inline void write_all(const child::Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads `n` bytes (fewer when the pipe closes or nothing comes for `timeout`).
inline std::string read_exactly(const child::Fd& fd, std::size_t n, std::chrono::milliseconds timeout = 10s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t got = ::read(fd.get(), buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// A handle with every slot made and no process behind it: pid 4242, agent
// "agent-1", stdin budget `line_budget` lines.
inline child::ChildHandle make_handle(child::Driver driver = child::StreamJson{}, std::uint64_t line_budget = 1'024) {
  child::ChildConfig config;
  config.stdin_line_budget = line_budget;
  child::ChildHandle h;
  static_cast<child::ChildState&>(h) = child::ChildState::make(config);
  h.pid = 4242;
  h.agent_id = "agent-1";
  h.driver = std::move(driver);
  return h;
}

// Every line queued on the handle's stdin so far.
inline std::vector<std::string> drain_stdin(const child::ChildHandle& h) {
  std::vector<std::string> out;
  while (auto line = h.stdin_queue.channel->try_recv()) out.push_back(std::move(*line));
  return out;
}

}  // namespace child_test
