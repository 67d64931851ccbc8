/*
 * Queues lines for a child's stdin and keeps the budget counts that go with them. A push checks
 * the budgets, sends its lines into the channel and counts them in one hold of the counters lock;
 * the consumer takes lines with try_recv and reports them through note_written, which gives the
 * room back. The channel has its own lock, taken inside the counters lock by pushes and by
 * close_queue, so code holding the channel lock must not go for the counters. Closing is final:
 * nothing here reopens a channel.
 */
#include "engine/child/stdin_queue.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "engine/child/claude_state.hpp"
#include "kit/clock.hpp"

namespace child {

namespace {

// A note_written after close_queue finds the counts at zero and must leave them there, not wrap
// round.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// ---- LineChannel -----------------------------------------------------------

bool LineChannel::send(std::string line) {
  std::vector<runtime::WakeFn> wakes;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    lines_.push_back(std::move(line));
    wakes = wakes_.take_all();
  }
  // Called after the lock is released, because a wake that uses this channel would otherwise block
  // on the mutex its own thread holds.
  runtime::detail::call_all(std::move(wakes));
  return true;
}

std::optional<std::string> LineChannel::try_recv() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

runtime::WakeTicket LineChannel::notify_when_ready(runtime::WakeFn wake) {
  {
    // The check and the registration share one lock hold, so a line sent in between cannot be
    // missed.
    std::lock_guard lock(mutex_);
    if (lines_.empty() && !closed_) return wakes_.add(0, std::move(wake));
  }
  wake();
  return 0;
}

bool LineChannel::cancel_wake(runtime::WakeTicket ticket) {
  if (ticket == 0) return false;
  std::lock_guard lock(mutex_);
  return wakes_.remove(ticket);
}

std::size_t LineChannel::close() {
  std::deque<std::string> dropped;
  std::vector<runtime::WakeFn> wakes;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(lines_);
    wakes = wakes_.take_all();
  }
  runtime::detail::call_all(std::move(wakes));
  return dropped.size();
}

bool LineChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- StdinQueue ------------------------------------------------------------

StdinQueue StdinQueue::make(std::uint64_t line_budget, std::uint64_t byte_budget) {
  StdinQueue q{std::make_shared<LineChannel>(), std::make_shared<StdinCounters>(), std::make_shared<StdinStats>()};
  q.counters->line_budget = line_budget;
  q.counters->byte_budget = byte_budget;
  return q;
}

PushOutcome StdinQueue::push_lines(std::span<const std::string> batch, bool bounded) const {
  if (batch.empty()) return PushOutcome::Sent;
  std::lock_guard lock(counters->mutex);
  const std::uint64_t n = batch.size();
  std::uint64_t b = 0;
  for (const std::string& line : batch) b += line.size() + 1;
  // The batch passes or fails as a whole, and reaching a budget exactly is allowed: with 8 of 10
  // lines queued, 2 more fit and 3 send none.
  if (bounded && (counters->lines + n > counters->line_budget || counters->bytes + b > counters->byte_budget)) {
    return PushOutcome::Refused;
  }
  PushOutcome outcome = PushOutcome::Sent;
  for (const std::string& line : batch) {
    const std::uint64_t len = line.size() + 1;
    if (!channel->send(line)) {
      outcome = PushOutcome::Closed;
      break;
    }
    // The consumer may take the line before it is counted here, but its note_written waits for the
    // counters lock, so the count is raised before it is lowered.
    counters->lines += 1;
    counters->bytes += len;
  }
  stats->current.store(counters->bytes);
  if (counters->bytes > stats->peak.load()) stats->peak.store(counters->bytes);
  return outcome;
}

std::expected<bool, PushOutcome> write_stdin_line(runtime::Guarded<StreamCtl>& stream_ctl,
                                                  runtime::Guarded<std::optional<std::uint64_t>>& turn,
                                                  const StdinQueue& queue, std::string line) {
  // Both slots stay held over the push, so no other user of them can see the line accepted while
  // the turn still looks closed.
  return stream_ctl.with([&](StreamCtl& ctl) -> std::expected<bool, PushOutcome> {
    return turn.with([&](std::optional<std::uint64_t>& open) -> std::expected<bool, PushOutcome> {
      const std::string batch[1] = {std::move(line)};
      const PushOutcome outcome = queue.push_lines(batch, true);
      if (outcome != PushOutcome::Sent) return std::unexpected(outcome);
      const bool running = open.has_value();
      if (!running) open = kit::now_ms();
      ctl.turn_live = true;
      return running;
    });
  });
}

PushOutcome push_stdin_line_unbudgeted(const StdinQueue& queue, std::string line) {
  const std::string batch[1] = {std::move(line)};
  return queue.push_lines(batch, false);
}

void note_written(const StdinQueue& queue, std::size_t line_len) {
  std::lock_guard lock(queue.counters->mutex);
  queue.counters->lines = saturating_sub(queue.counters->lines, 1);
  queue.counters->bytes = saturating_sub(queue.counters->bytes, static_cast<std::uint64_t>(line_len) + 1);
  queue.stats->current.store(queue.counters->bytes);
}

std::size_t close_queue(const StdinQueue& queue) {
  queue.stats->closed.store(true);
  std::size_t dropped = 0;
  {
    std::lock_guard lock(queue.counters->mutex);
    // Taken from the counters, so a line the consumer has received but not yet noted as written
    // counts as dropped too.
    dropped = static_cast<std::size_t>(queue.counters->lines);
    queue.counters->lines = 0;
    queue.counters->bytes = 0;
    queue.stats->current.store(0);
    // Closed under the counters lock, so a push either lands before (and is
    // counted as dropped) or sees the channel closed.
    queue.channel->close();
  }
  return dropped;
}

void mark_gone(const GoneWatch& gone) { gone->set(true); }

}  // namespace child
