/*
 * Builds the shared slots of a child and keeps the record of its first hand-shake outcome. The
 * publishing side writes that record under the slot's lock together with the broadcast, and the
 * reading side compares a receiver's position with it under the same lock. A connection can thus
 * tell whether the outcome will reach it through its receiver or has to be sent to it separately.
 */
#include "engine/child/handle.hpp"

#include <utility>

#include "runtime/wake.hpp"

namespace child {

// Each slot is allocated here, even those that start empty, because copies of the state share the
// pointers: a slot added later would not be seen by copies already made.
ChildState ChildState::make(const ChildConfig& config) {
  ChildState s;
  s.stdin_queue = StdinQueue::make(config.stdin_line_budget, config.stdin_byte_budget);
  s.events = std::make_shared<Events>(kEventCapacity);
  s.gone = make_gone_watch();
  s.alive = std::make_shared<std::atomic<bool>>(true);
  s.expected_exit = std::make_shared<std::atomic<bool>>(false);
  s.releasing = std::make_shared<std::atomic<bool>>(false);
  s.reaped = make_slot<bool>(false);
  s.open_pumps = std::make_shared<std::atomic<std::uint32_t>>(0);
  s.pump_notify = std::make_shared<runtime::Watch<std::uint64_t>>(0);
  s.last_output_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.request_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.tree_snapshot = make_slot<std::optional<proctree::Snapshot>>();
  s.session_id = make_slot<std::optional<std::string>>();
  s.pending_requests = make_slot<std::vector<PendingRequest>>();
  s.init_record = make_slot<std::shared_ptr<const json::Value>>();
  s.models = make_slot<std::vector<protocol::ModelChoice>>();
  s.workflow = make_slot<std::optional<Workflow>>();
  s.task_records = make_slot<TaskRecords>();
  s.tasks = make_slot<std::set<std::string>>();
  s.task_sets = make_slot<TaskSets>();
  s.turn = make_slot<std::optional<std::uint64_t>>();
  s.turn_request = make_slot<TurnRequest>();
  s.stream_ctl = make_slot<StreamCtl>();
  s.senders = make_slot<std::map<std::string, std::string>>();
  s.last_user = make_slot<std::optional<LastUser>>();
  s.last_sender = make_slot<std::optional<std::string>>();
  s.mcp_requests = make_slot<std::map<std::string, McpRequest>>();
  s.auto_continue = make_slot<auto_continue::State>();
  s.in_flight = make_slot<InFlight>();
  s.handshake_reach = make_slot<std::optional<HandshakeOutcome>>();
  return s;
}

void publish_handshake_outcome(const ChildState& child, std::vector<protocol::ServerMsg> msgs) {
  // Without the slot the messages are only published, and missed_handshake_messages then finds
  // nothing to hand over.
  if (!child.handshake_reach) {
    emit_all(*child.events, std::move(msgs));
    return;
  }
  // The subscribers are woken once the record is written and its lock let go.
  const runtime::WakeBatch batch;
  child.handshake_reach->with([&](std::optional<HandshakeOutcome>& record) {
    if (record) {  // a later outcome (a reloaded session's) keeps the first one's record
      emit_all(*child.events, std::move(msgs));
      return;
    }
    // Copied first, because emit_all consumes the messages and the number they reached is known
    // only after it returns.
    std::vector<protocol::ServerMsg> kept = msgs;
    const std::uint64_t reached = emit_all(*child.events, std::move(msgs));
    record = HandshakeOutcome{reached, std::move(kept)};
  });
}

std::optional<std::vector<protocol::ServerMsg>> missed_handshake_messages(const ChildState& child,
                                                                         std::uint64_t position) {
  if (!child.handshake_reach) return std::nullopt;
  return child.handshake_reach->with(
      [&](const std::optional<HandshakeOutcome>& record) -> std::optional<std::vector<protocol::ServerMsg>> {
        // With a reach of 7, a receiver taken at position 5 gets the messages from the broadcast,
        // so the answer is none; one taken at 7 or later missed them.
        if (!record || position < record->reach) return std::nullopt;
        // Returns a copy, so the caller can send it without the lock and the record stays for the
        // next connection.
        return record->msgs;
      });
}


}  // namespace child
