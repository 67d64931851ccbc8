// The Muse driver's state of one child (`muse serve` spoken to in JSON-RPC
// 2.0 over stdio): the hand-shake phase, the commands queued while the
// session starts, the turn and workflow in progress, the requests still
// waiting for their replies, the status snapshot replayed to late
// subscribers, and the journal mirror and commentary tails.
//
// The child handle's driver holds it; the stdout task, the four background
// tasks and the command path share it. It never holds the handle: `child`
// holds copies of the handle's shared slots (ChildState), so the session can
// outlive the handle.
//
// Lock order: the driver lock (`state`), then `child.session_id`, then
// `child.stream_ctl`, then `child.turn`, then the stdin queue's counters.
// `status`, `mirror` and `commentary` are each taken alone, never across an
// await, never while the driver lock is held. Broadcasts and signals happen
// after the driver lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/child/handle.hpp"
#include "engine/child/history_read.hpp"
#include "engine/child/pending_kind.hpp"
#include "engine/history/muse_journal.hpp"
#include "engine/protocol/client_msg.hpp"
#include "json/value.hpp"
#include "runtime/guarded.hpp"
#include "runtime/watch.hpp"

namespace child {

// Where the hand-shake stands; the one-byte encoding the spawn hand-shake
// wait reads (the Codex phase uses the same): Started 0 and Resumed 1 are
// running, Starting 2, Failed 4 (every value from 4 up counts as failed).
enum class MusePhase : std::uint8_t { Started = 0, Resumed = 1, Starting = 2, Failed = 4 };

inline bool is_starting(MusePhase phase) { return phase == MusePhase::Starting; }
inline bool is_failed(MusePhase phase) { return static_cast<std::uint8_t>(phase) >= 4; }
inline bool is_running(MusePhase phase) { return !is_starting(phase) && !is_failed(phase); }

// The workflow run the driver tracks.
struct MuseWorkflow {
  std::string run_id{};
  json::Value message{};            // the whole last workflow notification of the run (an object)
  std::uint64_t first_seen_ms = 0;  // ms since the epoch, 0 before it
};

// One command of the application for a Muse child.
namespace muse_cmd {
struct Interrupt {};
struct SetModel {
  std::string model_id;
};
struct SetEffort {
  std::string level;
};
struct SetApprovalMode {
  std::string mode;
};
struct Rename {
  std::string name;
};
struct WorkflowCancel {
  std::string run_id;
};
struct UserMessage {
  json::Array parts;  // the turn's "input"
  std::string display_text;
};
}  // namespace muse_cmd
using MuseCommand =
    std::variant<muse_cmd::Interrupt, muse_cmd::SetModel, muse_cmd::SetEffort, muse_cmd::SetApprovalMode,
                 muse_cmd::Rename, muse_cmd::WorkflowCancel, muse_cmd::UserMessage>;

// The fields behind the driver lock.
struct MuseState {
  MusePhase phase = MusePhase::Starting;
  std::string effort{};                           // sent with every turn/start
  std::vector<MuseCommand> queued_commands{};     // accepted while Starting, in arrival order
  std::optional<std::string> start_session_id{};  // the id made for the last session/start
  std::optional<MuseWorkflow> workflow{};
  std::optional<std::string> rules_reason{};      // "spawn" or "compaction": house rules go before the next message
  std::map<std::string, PendingKind> requests{};  // the driver's own requests
  std::map<std::string, HistoryReadSender> session_reads{};  // session/read of the transcript history
  std::map<std::string, std::string> cancels{};              // workflow/cancel request id -> run id
  bool turn_active = false;                                  // turn/started .. turn/completed
  bool profile_dropped = false;                              // session/start was refused for its permission profile
  bool activity = false;                                     // something happened since the turn probe last looked
  bool unloaded = false;  // Muse closed the running session; the next command reloads it
  bool stopping = false;  // stopped for a session repair: every message is dropped
  bool reload = false;    // the session/resume in flight reloads an unloaded session
};

// The latest status notifications, each kept whole; a slot is never emptied.
// Replayed to a new subscriber in this order.
struct MuseStatus {
  std::optional<json::Value> usage{};          // usage/changed or vantory/usage
  std::optional<json::Value> token_usage{};    // session/tokenUsage
  std::optional<json::Value> context_usage{};  // session/contextUsage
};

// An incremental reader of a session journal.
struct JournalTail {
  std::filesystem::path data_root{};
  std::string session_id{};
  std::optional<std::filesystem::path> path{};  // once found
  std::uint64_t offset = 0;                     // bytes already consumed
};

// The journal mirror: a tail and the journal translation state.
struct MirrorState {
  JournalTail tail{};
  std::string session_id{};
  muse_journal::MirrorState translation{};
};

// What a session repair needs, all owned by the repair task: the journal and
// the entry to drop, Muse's withheld refusal, and the child's slots to wait
// for it, kill it and tell the application.
struct MuseRepairJob {
  std::string agent_id{};
  std::filesystem::path journal{};
  std::string call_id{};
  std::uint64_t sequence = 0;
  json::Value withheld{};
  std::uint32_t pid = 0;
  ChildState child{};  // alive, reaped, events
  std::shared_ptr<SignalFilter> signal_filter{};
};

class MuseSession : public std::enable_shared_from_this<MuseSession> {
 public:
  // The spawn's settings.
  std::string agent_id{};
  protocol::MuseMsp spawn{};  // workspace root, model id, effort, approval mode, profile, house rules
  std::optional<std::string> resume_session_id{};
  std::chrono::milliseconds usage_poll_interval{60'000};
  std::chrono::milliseconds probe_tick{15'000};
  std::chrono::milliseconds probe_silence{60'000};
  std::chrono::milliseconds start_deadline{30'000};
  std::chrono::milliseconds mirror_period{500};
  std::uint32_t pid = 0;
  bool bypass_launch = false;
  std::optional<std::filesystem::path> data_root{};  // the Muse data directory, when the child's environment names one

  // The child: copies of the handle's shared slots, and its signal filter.
  ChildState child{};
  std::shared_ptr<SignalFilter> signal_filter{};  // none: every signal may be sent

  // Always carries the value of state.phase; Starting at spawn.
  runtime::Watch<MusePhase> phase_watch{MusePhase::Starting};

  runtime::Guarded<MuseState> state{};  // the driver lock
  runtime::Guarded<MuseStatus> status{};
  runtime::Guarded<std::optional<MirrorState>> mirror{};
  runtime::Guarded<std::optional<JournalTail>> commentary{};

  // Starts the repair task on the engine's runtime; set by the spawn (tests
  // may record the job instead). Unset: no repair is started.
  std::function<void(MuseRepairJob)> start_repair{};
};

using MuseSessionPtr = std::shared_ptr<MuseSession>;

// Makes the driver state of a new child: phase Starting, effort the spawn's
// reasoning effort, rules_reason "spawn" when the house rules are not empty.
MuseSessionPtr make_muse_session(std::string agent_id, const protocol::MuseMsp& spawn,
                                 std::optional<std::string> resume_session_id, const ChildState& child,
                                 const ChildConfig& config, std::uint32_t pid, bool bypass_launch,
                                 std::optional<std::filesystem::path> data_root);

// The leading fields of the driver's log lines: "agent=<id>", "agent=<id> pid=<pid>".
std::string log_agent(const MuseSession& session);
std::string log_agent_pid(const MuseSession& session);

}  // namespace child
