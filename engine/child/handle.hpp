// The engine's record of one live provider child, started by child::spawn for
// one agent. The session server keeps it in the agent's entry; the child's tasks
// and its driver never hold the handle itself: each holds copies of the shared
// slots it reads or updates (a ChildState, or single slots), so tasks can
// outlive the handle and the handle can be dropped while they run.
//
// Lock order: stream_ctl, then turn, then the stdin queue's counters lock;
// in_flight, then the event broadcast's own lock. The
// auto-continue lock is taken alone and never held across a stdin push or a
// broadcast. Every other slot's mutex is taken alone, for one short copy or update.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "engine/child/auto_continue.hpp"
#include "engine/child/claude_state.hpp"
#include "engine/child/config.hpp"
#include "engine/child/events.hpp"
#include "engine/child/in_flight.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/proctree/proctree.hpp"
#include "engine/protocol/server_msg.hpp"
#include "json/value.hpp"
#include "runtime/guarded.hpp"
#include "runtime/watch.hpp"

namespace child {

// A separately reference-counted slot behind its own mutex.
template <class T>
using Slot = std::shared_ptr<runtime::Guarded<T>>;
template <class T>
Slot<T> make_slot(T value = T{}) {
  return std::make_shared<runtime::Guarded<T>>(std::move(value));
}

// The driver state of the JSON-RPC providers (their own issue builds them).
class MuseSession;
class CodexThread;

// The child's wire kind with its driver object; never changes.
struct StreamJson {};
struct Muse {
  std::shared_ptr<MuseSession> session;
};
struct Codex {
  std::shared_ptr<CodexThread> thread;
};
using Driver = std::variant<Muse, Codex, StreamJson>;

// The Muse session runs a workflow (read under its state lock); false without
// a session. The Muse driver defines it, so the child's own questions need not
// know its session.
bool muse_workflow_running(const Muse& muse);

inline bool has_driver(const Driver& d) { return !std::holds_alternative<StreamJson>(d); }

struct TurnRequest {
  bool requested = false;
  std::uint64_t at_ms = 0;  // wall clock, ms since the epoch
};

// The shared slots of a child: copying a ChildState copies the references, not
// the contents. Every pointer is set by child::spawn and never replaced.
// A driver's hand-shake outcome as it was published: the messages, and the
// event number they reached (receivers taken below it were handed them).
struct HandshakeOutcome {
  std::uint64_t reach = 0;
  std::vector<protocol::ServerMsg> msgs;
};

struct ChildState {
  // Plumbing to the process and the tasks.
  StdinQueue stdin_queue{};
  std::shared_ptr<Events> events{};
  GoneWatch gone{};
  std::shared_ptr<std::atomic<bool>> alive{};          // false once the exit watcher has finished
  std::shared_ptr<std::atomic<bool>> expected_exit{};  // set by the release task before its first step
  std::shared_ptr<std::atomic<bool>> releasing{};      // set once when a release of the child begins; never cleared
  Slot<bool> reaped{};                                 // the process has been waited for
  std::shared_ptr<std::atomic<std::uint32_t>> open_pumps{};
  std::shared_ptr<runtime::Watch<std::uint64_t>> pump_notify{};  // bumped when an output pump ends
  std::shared_ptr<std::atomic<std::uint64_t>> last_output_ms{};
  std::shared_ptr<std::atomic<std::uint64_t>> request_seq{};
  Slot<std::optional<proctree::Snapshot>> tree_snapshot{};

  // Provider state.
  Slot<std::optional<std::string>> session_id{};
  Slot<std::vector<PendingRequest>> pending_requests{};
  Slot<std::shared_ptr<const json::Value>> init_record{};  // null while absent
  Slot<std::vector<protocol::ModelChoice>> models{};
  Slot<std::optional<Workflow>> workflow{};
  Slot<TaskRecords> task_records{};
  Slot<std::set<std::string>> tasks{};
  Slot<TaskSets> task_sets{};
  Slot<std::optional<std::uint64_t>> turn{};  // the open turn's start, ms since the epoch
  Slot<TurnRequest> turn_request{};
  Slot<StreamCtl> stream_ctl{};
  Slot<std::map<std::string, std::string>> senders{};  // user-message uuid -> sender label
  Slot<std::optional<LastUser>> last_user{};
  Slot<std::optional<std::string>> last_sender{};
  Slot<std::map<std::string, McpRequest>> mcp_requests{};
  Slot<auto_continue::State> auto_continue{};
  // The deltas of the reply being written (in_flight.hpp); its lock is held
  // across each delta's publication.
  Slot<InFlight> in_flight{};
  // A driver's hand-shake outcome (session and spawned, or the error) and
  // where it reached on `events` (runtime::Broadcast::send_all); none until
  // it is published. Its lock is held across the publication, so the
  // outcome and its record are one step to whoever reads the record.
  Slot<std::optional<HandshakeOutcome>> handshake_reach{};

  // Every slot created with its initial value (events with kEventCapacity).
  static ChildState make(const ChildConfig& config);
};

struct ChildHandle : ChildState {
  std::uint32_t pid = 0;
  std::string agent_id{};
  std::string cwd{};
  Driver driver{StreamJson{}};
  bool bypass_launch = false;
  std::optional<std::string> cli_version{};
  std::map<std::string, std::string> env_overrides{};
  auto_continue::Ctx auto_continue_ctx{};
  ChildConfig config{};
};

using ChildPtr = std::shared_ptr<ChildHandle>;

// Publishes a driver's hand-shake outcome in one step and records where it
// reached; a later outcome (a reloaded session's) is published but the
// first one's record stays. The driver lock is not held.
void publish_handshake_outcome(const ChildState& child, std::vector<protocol::ServerMsg> msgs);

// The driver's hand-shake outcome, when a receiver of the child's events
// taken at `position` (its position() then) missed it: the outcome was
// published before the receiver was taken, so its messages are to be sent to
// that connection instead. None when it was handed to the receiver or is
// still to come (and will be handed to it).
std::optional<std::vector<protocol::ServerMsg>> missed_handshake_messages(const ChildState& child,
                                                                         std::uint64_t position);

}  // namespace child
