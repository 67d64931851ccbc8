// The child's exit watcher: owns the process object and is the only place that
// waits for (reaps) the process. When the process has ended it gives the two
// output pumps the drain time to deliver what the process wrote last, then
// announces the exit once, in this order: `reaped` set, pumps drained, `alive`
// cleared, "child_exit" logged, pending provider requests dropped, `procExit`
// published, the gone watch set.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/child/handle.hpp"
#include "engine/child/process.hpp"
#include "engine/child/task.hpp"

namespace boost::asio {
class io_context;
}

namespace child {

struct ExitWatcherArgs {
  Process process;
  Slot<bool> reaped;
  std::string agent_id;
  std::chrono::milliseconds drain{2000};
  std::vector<std::pair<std::string, TaskHandle>> pumps;  // ("stdout", ...), then ("stderr", ...)
  std::shared_ptr<Events> events;
  std::shared_ptr<std::atomic<bool>> alive;
  GoneWatch gone;
  std::shared_ptr<std::atomic<bool>> expected_exit;
  Slot<std::vector<PendingRequest>> pending_requests;
};

TaskHandle start_exit_watcher(boost::asio::io_context& io, ExitWatcherArgs args);

// The exit report of a raw wait status: the code when the process exited,
// the signal when one ended it.
struct ExitStatus {
  std::optional<std::int32_t> code{};
  std::optional<std::int32_t> signal{};
};
ExitStatus decode_wait_status(int raw);

}  // namespace child
