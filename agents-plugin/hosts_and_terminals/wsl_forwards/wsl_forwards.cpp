/*
 * Ends forwards one by one, using the held descriptor as the polite request and SIGKILL as the
 * last resort. close_all empties the map first, then wf_close_one handles each entry it got. The
 * three pipes stay open until the child is gone or has been killed, so closing them cannot be what
 * ends a relay within the grace period.
 */
#include "agents-plugin/hosts_and_terminals/wsl_forwards/wsl_forwards.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"

namespace wsl_forwards {
namespace {

void wf_close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sleeps `how_long`, resuming after a signal.
void wf_sleep(std::chrono::milliseconds how_long) {
  timespec left{static_cast<time_t>(how_long.count() / 1000), static_cast<long>(how_long.count() % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

Closed wf_close_one(std::string host, Forward fwd, const CloseTimings& timings) {
  Closed out{std::move(host), false, 0};
  applog::info("host.wsl", "forward_closed host_id=" + enginelog::value(out.host_id));
  wf_close(fwd.held_fd);
  const auto deadline = std::chrono::steady_clock::now() + timings.grace;
  while (!fwd.exited && fwd.pid > 0) {
    const pid_t got = ::waitpid(fwd.pid, &out.status, WNOHANG);
    // ECHILD means there is no such child left to wait for; it counts as exited and status stays
    // 0.
    if (got == fwd.pid || (got < 0 && errno == ECHILD)) {
      fwd.exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    wf_sleep(timings.poll);
  }
  // Only a child not yet reaped is signalled, since a reaped pid may already belong to another
  // process.
  if (!fwd.exited && fwd.pid > 0) {
    ::kill(fwd.pid, SIGKILL);
    out.killed = true;
    wf_close(fwd.stdin_fd);
    while (::waitpid(fwd.pid, &out.status, 0) < 0 && errno == EINTR) {
    }
  }
  wf_close(fwd.stdin_fd);
  wf_close(fwd.stdout_fd);
  wf_close(fwd.stderr_fd);
  return out;
}

}  // namespace

lazy::SharedMap<std::string, Forward>& registry() {
  // Threads may still touch it while the statics go.
  static auto& forwards = *new lazy::SharedMap<std::string, Forward>();
  return forwards;
}

std::vector<Closed> close_all(lazy::SharedMap<std::string, Forward>& forwards, const CloseTimings& timings) {
  auto taken = forwards.take_all();  // no process is waited for under the mutex
  std::vector<Closed> out;
  // The waits add up: three stuck relays at 2 s grace take about 6 s.
  for (auto& [host, fwd] : taken) out.push_back(wf_close_one(host, fwd, timings));
  return out;
}

}  // namespace wsl_forwards
