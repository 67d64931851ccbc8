// The small questions the session server asks a live child (is it busy and
// why, its provider session id, the requests still awaiting an answer, what a
// new subscriber is shown), the signal sent to the child's process, and the
// process tree remembered across the steps of a release.
//
// Every query takes the one slot lock it reads, copies what it needs and
// releases it; none changes anything and none can fail. Answers are per-slot
// snapshots: a test that reads several slots may see a turn end and a workflow
// start between two reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/child/config.hpp"
#include "engine/child/handle.hpp"
#include "engine/proctree/proctree.hpp"
#include "json/value.hpp"

namespace child {

// A requested turn counts as pending for this long (wall clock).
inline constexpr std::uint64_t kTurnPendingMs = 30'000;

// The turn-request flag is set and younger than 30 s by the wall clock `now_ms`
// (a clock before the request counts as young).
bool turn_pending(const ChildState& child, std::uint64_t now_ms);
bool turn_pending(const ChildState& child);
// A workflow is running: the child's workflow slot (a Claude Code local
// workflow) and, given the handle of a Muse child, the workflow its driver
// tracks, read under the driver lock (so never call these with it held). The
// slots alone (a ChildState) know nothing of a Muse workflow.
bool workflow_running(const ChildState& child);
bool workflow_running(const ChildHandle& child);

// An open turn, a pending turn, a running workflow or an open task.
bool is_busy(const ChildState& child);
bool is_busy(const ChildHandle& child);
// is_busy, or an armed auto-continue that will resume or holds deferred messages.
bool is_busy_or_armed(const ChildState& child);
bool is_busy_or_armed(const ChildHandle& child);
// "turn", "workflow" or "task", in that order of precedence; none when idle.
std::optional<std::string_view> busy_reason(const ChildState& child);
std::optional<std::string_view> busy_reason(const ChildHandle& child);
// Anything still under way that a release or retirement must not cut off: a
// turn (open or pending), provider requests awaiting an answer, a live
// background shell, a running workflow, or an armed auto-continue that will
// resume or holds deferred messages.
bool has_unfinished_work(const ChildState& child);
bool has_unfinished_work(const ChildHandle& child);

std::optional<std::string> session_id(const ChildState& child);
// The records of the provider requests still awaiting an answer, in arrival order.
std::vector<RecordPtr> pending_requests(const ChildState& child);
std::optional<Workflow> workflow_snapshot(const ChildState& child);
TaskRecords task_records_snapshot(const ChildState& child);
// The sender label of the last replayed user record; none while there is none
// or the engine did not know its sender.
std::optional<std::string> last_user_sender(const ChildState& child);

// Adds the processes of `snapshot` that the child's remembered tree lacks
// (same pid and start time); the remembered tree only grows.
void merge_tree_snapshot(const ChildState& child, proctree::Snapshot snapshot);

// Sends `signal` to the child's own process (not its group) unless the process
// has been reaped, in which case nothing is sent, a DEBUG
// "child_signal_skipped" line is written and the answer is false. The reaped
// lock is held across the filter's question and the send, so a pid that the
// exit watcher has reaped (and the system may have reused) is never signalled.
// True also when the filter declined and nothing was sent.
bool signal_child(std::string_view agent_id, std::uint32_t pid, const Slot<bool>& reaped, SignalFilter* filter,
                  int signal);
inline bool signal_child(const ChildHandle& child, int signal) {
  return signal_child(child.agent_id, child.pid, child.reaped, child.config.signal_filter.get(), signal);
}

}  // namespace child
