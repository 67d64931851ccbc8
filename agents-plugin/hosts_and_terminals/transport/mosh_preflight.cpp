/*
 * Runs the mosh client once in a new pseudo-terminal and turns its exit status into a yes or no.
 * After the spawn, one detached thread drains the terminal while another waits for the exit and
 * posts it to a flag shared with the caller. The caller sleeps on that flag for at most the budget
 * and kills the client when nothing was posted.
 */
#include "agents-plugin/hosts_and_terminals/transport/mosh_preflight.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agents-plugin/base/applog/applog.hpp"
#include "kit/pty/pty.hpp"

namespace host {

namespace {

// The waiter's one flag to the preflight. Shared by both: a send after the
// preflight gave up is kept by nobody.
struct MpVerdict {
  std::mutex mutex;  // guards flag; a leaf lock
  std::condition_variable changed;
  std::optional<bool> flag;

  void send(bool value) {
    {
      std::lock_guard lock(mutex);
      flag = value;
    }
    changed.notify_all();
  }
  std::optional<bool> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate covers a send that came before this wait as well as spurious wake-ups; on a
    // timeout the flag is still empty and is returned so.
    changed.wait_for(lock, limit, [&] { return flag.has_value(); });
    return flag;
  }
};

}  // namespace

bool probe_mosh_reachable(const transport::Transport& transport, const transport::MoshServer& server,
                          std::chrono::milliseconds budget) {
  std::optional<transport::PtyCommand> command = transport.mosh_command(std::nullopt, {"true"}, server);
  if (!command) return false;
  const auto started = std::chrono::steady_clock::now();

  auto pair = kit::pty::Pair::open({24, 80});
  if (!pair) {
    applog::warn("mosh.preflight", fmt::format("failed to open pty: {}", kit::describe(pair.error())));
    return false;
  }
  auto child = pair->start(std::move(*command));
  if (!child) {
    applog::warn("mosh.preflight", fmt::format("failed to spawn mosh client: {}", kit::describe(child.error())));
    return false;
  }
  pair->release_secondary();

  // The client stops when its terminal's output is not drained.
  if (auto reader = pair->reader()) {
    std::thread([reader = std::move(*reader)]() mutable {
      char buffer[4096];
      for (;;) {
        auto n = reader.read(buffer, sizeof buffer);
        if (!n || *n == 0) return;
      }
    }).detach();
  }
  // Held by shared_ptr because the detached waiter can still be running, and send later, after a
  // timeout has let this function return.
  auto verdict = std::make_shared<MpVerdict>();
  std::thread([client = *child, verdict] {
    auto status = client.wait();
    // A wait that itself fails counts as an unsuccessful client.
    verdict->send(status.has_value() && status->success());
  }).detach();

  bool reachable = false;
  if (const std::optional<bool> flag = verdict->wait_for(budget)) {
    reachable = *flag;
  } else {
    // Only the kill happens here; the waiter thread's wait collects the exit.
    child->killer().kill();
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  applog::info("mosh.preflight", fmt::format("reachable={} dur_ms={}", reachable, elapsed.count()));
  return reachable;
}

}  // namespace host
