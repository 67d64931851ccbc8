// The remote-control bridge of a Claude Code child and the re-mint that a
// session rename can ask for: after the rename the engine switches remote
// control off and on again, so the remote side shows the session under its new
// title. One bridge request is in flight at a time.
//
// The operations change a `StreamCtl` whose lock the caller holds and append
// the lines to write and the log records to an action list. Callers write the
// lines while still holding the lock (so the lines of two operations never
// interleave) and log after releasing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/child/claude_state.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/stdin_queue.hpp"

namespace child {

// A line for the child's stdin.
struct BridgeLine {
  std::string line{};
};
// A log record: written as "child_<event> agent=<agent> pid=<pid> <detail>".
struct BridgeLog {
  std::string event{};   // "remint" or "rename"
  std::string detail{};  // key=value pairs, outside values already escaped
};
using BridgeAction = std::variant<BridgeLine, BridgeLog>;
using BridgeActions = std::vector<BridgeAction>;

// Mints the child's "vantory-<pid>-<n>" request ids.
struct RequestIds {
  std::uint32_t pid = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> seq{};  // the child's request counter
  std::string next() const;
};

// Appends a rename_session line under a fresh id and returns that id. With
// `remint`, the rename's id becomes the pending re-mint (replacing an earlier
// one) and the re-mint is tried at once.
std::string bridge_rename(StreamCtl& ctl, const RequestIds& ids, std::string_view title, bool remint,
                          BridgeActions& out);

// Starts the off step of a pending re-mint when the session is bridged, no turn
// is live and no bridge request is in flight; otherwise logs the deferral.
void bridge_try_remint(StreamCtl& ctl, const RequestIds& ids, BridgeActions& out);

// The answer to a control request: none when `request_id` is not one the
// bridge sent (the response is not the bridge's), else the actions it leads to.
// A deferred re-mint goes on only after an on step that bridged the session;
// otherwise it waits for the turn's end or the bridge's next report.
std::optional<BridgeActions> bridge_on_response(StreamCtl& ctl, const RequestIds& ids, std::string_view request_id,
                                                bool succeeded, std::optional<std::string_view> bridge_session_id);

// What writing an action list left to do: the log records, in order, and the
// push error ("child stdin is closed") when the lines could not be queued.
struct BridgeWritten {
  std::vector<BridgeLog> logs{};
  std::optional<std::string> error{};
};

// Queues the lines as one batch without the queue budget (an empty batch
// succeeds) and hands back the log records.
BridgeWritten write_bridge_actions(const StdinQueue& queue, BridgeActions actions);

// Writes each record as an INFO engine log line, in order.
void log_bridge_actions(std::string_view agent_id, std::uint32_t pid, const std::vector<BridgeLog>& logs);

// The end of a turn: under `stream_ctl`, then `turn`, closes the turn, clears
// the turn-live flag, tries a pending re-mint and queues its lines.
BridgeWritten bridge_turn_ended(const Slot<StreamCtl>& stream_ctl, const Slot<std::optional<std::uint64_t>>& turn,
                                const RequestIds& ids, const StdinQueue& queue);

}  // namespace child
