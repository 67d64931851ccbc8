/*
 * Answers questions about a child by reading its slots one after another, and sends signals to its
 * process. The busy, reason and unfinished-work queries come as pairs of overloads over one shared
 * `_with` helper: the ChildState form passes a null driver, the ChildHandle form its own, and only
 * the latter can see a Muse workflow. No lock spans two slots, so a combined answer may mix two
 * moments. Signalling is stricter: the reaped check and the send happen under one hold of the
 * reaped lock.
 */
#include "engine/child/queries.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/clock.hpp"

namespace child {
namespace {

// Only the presence of a turn number counts, so a turn numbered 0 would be open too.
bool turn_open(const ChildState& child) {
  return child.turn->with([](const std::optional<std::uint64_t>& turn) { return turn.has_value(); });
}

bool tasks_open(const ChildState& child) {
  return child.tasks->with([](const std::set<std::string>& tasks) { return !tasks.empty(); });
}

// An armed auto-continue that will write something when it fires.
bool auto_continue_pending(const ChildState& child) {
  // Being armed is not enough: with `resumes` false and nothing deferred the child still counts as
  // idle, while a single deferred message makes it pending.
  return child.auto_continue->with(
      [](const auto_continue::State& s) { return s.is_armed() && (s.resumes || !s.deferred.empty()); });
}

// Through the process's descriptor where the kernel has them; by pid otherwise.
// The caller holds the reaped lock, so the pid is still our unreaped child.
void send_signal(std::uint32_t pid, int signal) {
  // A descriptor is opened for each signal and closed again. If opening or sending through it
  // fails, for whatever reason, the plain kill below is tried, and its result is not reported to
  // the caller.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd >= 0) {
    const long sent = ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
    ::close(pidfd);
    if (sent == 0) return;
  }
  ::kill(static_cast<pid_t>(pid), signal);
}

// The workflow slot, then (with a driver given) the Muse driver's workflow.
bool workflow_with(const ChildState& child, const Driver* driver) {
  // A filled slot answers at once, so the Muse driver is asked only when the slot is empty. For
  // any other kind of driver get_if gives null and the answer is no.
  if (child.workflow->with([](const std::optional<Workflow>& workflow) { return workflow.has_value(); })) return true;
  const auto* muse = driver == nullptr ? nullptr : std::get_if<Muse>(driver);
  return muse != nullptr && muse_workflow_running(*muse);
}

bool busy_with(const ChildState& child, const Driver* driver) {
  return turn_open(child) || turn_pending(child) || workflow_with(child, driver) || tasks_open(child);
}

// Tests the same conditions as busy_with, so a change to one belongs in the other, or a busy child
// would have no reason. The views point at string literals and stay valid after the return.
std::optional<std::string_view> reason_with(const ChildState& child, const Driver* driver) {
  if (turn_open(child) || turn_pending(child)) return "turn";
  if (workflow_with(child, driver)) return "workflow";
  if (tasks_open(child)) return "task";
  return std::nullopt;
}

// Neither wider nor narrower than busy_with. An open task alone makes a child busy but leaves
// nothing unfinished; an unanswered request or a live background shell does the opposite.
bool unfinished_with(const ChildState& child, const Driver* driver) {
  if (turn_open(child) || turn_pending(child)) return true;
  if (child.pending_requests->with([](const std::vector<PendingRequest>& list) { return !list.empty(); })) return true;
  if (child.task_sets->with([](const TaskSets& sets) { return !sets.live.empty(); })) return true;
  if (workflow_with(child, driver)) return true;
  return auto_continue_pending(child);
}

}  // namespace

bool turn_pending(const ChildState& child, std::uint64_t now_ms) {
  const TurnRequest request = child.turn_request->copy();
  if (!request.requested) return false;
  // Clamped because the subtraction is unsigned: with now 0 and a request at 1'000'000 it would
  // wrap to a huge age and the request would look expired. Expiry is judged only here, on reading;
  // the flag itself stays set.
  const std::uint64_t elapsed = now_ms > request.at_ms ? now_ms - request.at_ms : 0;
  return elapsed < kTurnPendingMs;
}

bool turn_pending(const ChildState& child) { return turn_pending(child, kit::now_ms()); }

bool workflow_running(const ChildState& child) { return workflow_with(child, nullptr); }
bool workflow_running(const ChildHandle& child) { return workflow_with(child, &child.driver); }

bool is_busy(const ChildState& child) { return busy_with(child, nullptr); }
bool is_busy(const ChildHandle& child) { return busy_with(child, &child.driver); }

bool is_busy_or_armed(const ChildState& child) { return is_busy(child) || auto_continue_pending(child); }
// The handle picks the ChildHandle overload of is_busy, so a Muse workflow counts here as well.
bool is_busy_or_armed(const ChildHandle& child) { return is_busy(child) || auto_continue_pending(child); }

std::optional<std::string_view> busy_reason(const ChildState& child) { return reason_with(child, nullptr); }
std::optional<std::string_view> busy_reason(const ChildHandle& child) { return reason_with(child, &child.driver); }

bool has_unfinished_work(const ChildState& child) { return unfinished_with(child, nullptr); }
bool has_unfinished_work(const ChildHandle& child) { return unfinished_with(child, &child.driver); }

std::optional<std::string> session_id(const ChildState& child) { return child.session_id->copy(); }

std::vector<RecordPtr> pending_requests(const ChildState& child) {
  return child.pending_requests->with([](const std::vector<PendingRequest>& list) {
    std::vector<RecordPtr> records;
    records.reserve(list.size());
    // Copies pointers, not records: the caller shares ownership, so a record outlives its removal
    // from the slot.
    for (const PendingRequest& request : list) records.push_back(request.record);
    return records;
  });
}

std::optional<Workflow> workflow_snapshot(const ChildState& child) { return child.workflow->copy(); }

TaskRecords task_records_snapshot(const ChildState& child) { return child.task_records->copy(); }

std::optional<std::string> last_user_sender(const ChildState& child) {
  return child.last_user->with([](const std::optional<LastUser>& last) -> std::optional<std::string> {
    if (!last) return std::nullopt;
    return last->sender;
  });
}

void merge_tree_snapshot(const ChildState& child, proctree::Snapshot snapshot) {
  // The test for an earlier tree and the merge share one lock, so two callers cannot both take the
  // slot for empty and lose a snapshot.
  child.tree_snapshot->with([&](std::optional<proctree::Snapshot>& held) {
    if (held) {
      held->merge(std::move(snapshot));
    } else {
      held = std::move(snapshot);
    }
  });
}

bool signal_child(std::string_view agent_id, std::uint32_t pid, const Slot<bool>& reaped, SignalFilter* filter,
                  int signal) {
  // A pid outside 1 to 0x7FFFFFFF is dropped before the filter is asked, and the answer is still
  // true. Cast to pid_t, 0xFFFFFFFF would be -1, with which kill addresses every process it may
  // signal.
  const bool sent = reaped->with([&](const bool& is_reaped) {
    if (is_reaped) return false;
    // pid 0 would name our own process group, and larger values turn negative.
    if (pid != 0 && pid <= 0x7FFFFFFF && (filter == nullptr || filter->may_signal(pid, signal))) send_signal(pid, signal);
    return true;
  });
  // Logged after the reaped lock has been released, so writing the line does not hold up the exit
  // watcher.
  if (!sent) {
    enginelog::debug("child_signal_skipped",
                     fmt::format("agent={} pid={} sig={} reason=reaped", enginelog::value(agent_id), pid, signal));
  }
  return sent;
}

}  // namespace child
