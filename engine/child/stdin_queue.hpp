// A child's stdin line queue and its gone watch. Everything the engine writes to
// a provider child goes through the queue: pushes never block or await (they may
// be made with other locks held) and bounded pushes are refused once the line or
// byte budget would be exceeded, so a child that stops reading makes commands
// fail fast instead of piling up memory. The child's stdin writer task is the one
// consumer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/guarded.hpp"
#include "runtime/wake.hpp"
#include "runtime/watch.hpp"

namespace child {

struct StreamCtl;  // claude_state.hpp

enum class PushOutcome { Sent, Closed, Refused };

// What a refused bounded push is reported as (the server answers "childBusy").
struct ChildBusy {};
inline constexpr std::string_view kChildBusyText = "claude child is not reading its input; message not delivered";
inline constexpr std::string_view kStdinClosedText = "child stdin is closed";

// The unbounded first-in first-out channel of lines (without their line end).
// Thread-safe; one receiver (the stdin writer).
class LineChannel {
 public:
  // False (line dropped) once closed.
  bool send(std::string line);
  // The next line, or none when the channel is empty (or closed).
  std::optional<std::string> try_recv();
  // Registers `wake` to run once when a line is there or the channel closes
  // (at once when that is so already). Returns 0 when it ran at once.
  runtime::WakeTicket notify_when_ready(runtime::WakeFn wake);
  bool cancel_wake(runtime::WakeTicket ticket);
  // Later sends are dropped; returns how many queued lines were dropped.
  std::size_t close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;  // guards every member below
  std::deque<std::string> lines_;
  bool closed_ = false;
  runtime::detail::WakeList wakes_;
};

// The counters of lines sent into the channel and not yet written or dropped.
struct StdinCounters {
  std::mutex mutex;  // taken after stream_ctl and turn, never before them
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;  // each line counts its length + 1
  std::uint64_t line_budget = 0;
  std::uint64_t byte_budget = 0;
};

struct StdinStats {
  std::atomic<std::uint64_t> current{0};  // queued bytes, stored under the counters lock
  std::atomic<std::uint64_t> peak{0};
  std::atomic<bool> closed{false};
};

// The `stdin` field of a child handle. Copies share the same channel and counters.
struct StdinQueue {
  std::shared_ptr<LineChannel> channel;
  std::shared_ptr<StdinCounters> counters;
  std::shared_ptr<StdinStats> stats;

  static StdinQueue make(std::uint64_t line_budget, std::uint64_t byte_budget);

  // Sends the batch in order while holding the counters lock, so no line of
  // another push falls between its lines. Bounded pushes obey the budgets.
  PushOutcome push_lines(std::span<const std::string> batch, bool bounded) const;
};

// A bounded one-line push of a user line with the turn bookkeeping: takes
// `stream_ctl`, then `turn`, then (inside the push) the counters lock. When the
// line is queued, opens the turn at the current wall-clock time unless one is
// open and sets the turn-live flag. The value: whether a turn was open
// already (the child takes the line during that turn). The error is the
// outcome that stopped the line: Refused (report ChildBusy) or Closed (report
// kStdinClosedText); then neither slot is changed.
std::expected<bool, PushOutcome> write_stdin_line(runtime::Guarded<StreamCtl>& stream_ctl,
                                                  runtime::Guarded<std::optional<std::uint64_t>>& turn,
                                                  const StdinQueue& queue, std::string line);

// A one-line batch pushed without the budgets (the history reader's path).
PushOutcome push_stdin_line_unbudgeted(const StdinQueue& queue, std::string line);

// The stdin writer's side: after writing `line_len` bytes plus the line end.
void note_written(const StdinQueue& queue, std::size_t line_len);
// The stdin writer stops: closed flag, counters and current statistic zeroed,
// channel closed, queued lines dropped. Returns the number dropped.
std::size_t close_queue(const StdinQueue& queue);

// The gone watch: false at spawn, only ever set to true; every set wakes waiters.
using GoneWatch = std::shared_ptr<runtime::Watch<bool>>;
inline GoneWatch make_gone_watch() { return std::make_shared<runtime::Watch<bool>>(false); }
void mark_gone(const GoneWatch& gone);
inline bool is_gone(const GoneWatch& gone) { return gone->get(); }
// `co_await child::wait_gone(gone)` lives in child/async.hpp (it brings in Asio).

}  // namespace child
