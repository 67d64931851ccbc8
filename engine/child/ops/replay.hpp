// What a new subscriber of a child is shown and what its forwarder asks the
// child: the open tasks' records, the auto-continue status, the last echoed
// user message, the driver's status records, the number of open tasks, and
// the echo test that keeps a connection from getting back the user message it
// sent itself.
//
// Every accessor takes the one slot lock it reads, copies (or shares) what it
// needs and releases it; none waits or takes a server lock. Only the echo test
// changes anything: it forgets the echo it matched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/child/claude_state.hpp"
#include "engine/child/handle.hpp"
#include "json/value.hpp"

namespace child {

// The open tasks a busy display counts: every open task, except the live
// background shells of the agent itself (a sub-agent's shell still counts).
std::size_t open_task_count(const ChildState& child);

// The auto-continue status record of a Claude Code child (armed with its fire
// time, deferred messages and "autoResume", or idle); none for other providers.
std::optional<json::Value> auto_continue_record(const ChildHandle& child);

// The running Muse workflow's last notification, stamped with
// "vantory_observed_at_ms" (the time the run was first seen), read under the
// Muse driver lock; none for other providers or without a running workflow.
std::optional<json::Value> muse_workflow_record(const ChildHandle& child);

// The last echoed user record, unless the connection labelled `label` sent it
// (then the connection already shows it); null when there is none.
RecordPtr last_user_echo(const ChildState& child, std::string_view label);

// True when `record` is the echo of a user message the connection labelled
// `label` sent; the child then forgets the message, so its echo is taken once.
// Records that are no replayed user message take no lock.
bool take_own_echo(const ChildState& child, std::string_view label, const json::Value& record);

// The open tasks' records for a replay, listed by server::task_records_list
// under the task-record lock.
std::vector<RecordPtr> task_records(const ChildState& child);

// The latest status frames a provider driver keeps for the replay, each read
// under the driver's status lock, in slot order, empty slots skipped: for a
// Codex child its latest account/rateLimits/updated and
// thread/tokenUsage/updated notifications; for a Muse child its latest usage,
// token-usage and context-usage notifications; none for a Claude Code child.
std::vector<RecordPtr> driver_status_frames(const Driver& driver);
inline std::vector<RecordPtr> status_frames(const ChildHandle& child) { return driver_status_frames(child.driver); }

}  // namespace child

namespace server {

// The held background-task list first, when there is one; then each open
// task's record in task id order, a JSON object stamped with the time it was
// observed ("vantory_observed_at_ms", replaced in place or added at the end),
// any other value as it is.
std::vector<child::RecordPtr> task_records_list(const child::TaskRecords& records);

}  // namespace server
