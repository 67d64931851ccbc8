// The Codex driver's state of one child (`codex app-server` spoken to in
// JSON-RPC over stdio): the hand-shake phase, the commands queued while the
// thread starts, the turn in progress, the settings waiting for the next
// turn, and the requests still waiting for their replies.
//
// The child handle's driver holds it; the stdout task, the start deadline and
// the command path share it. It never holds the handle: `child` holds copies
// of the shared slots of the handle (ChildState), so the driver can outlive
// the handle.
//
// Lock order: the driver lock (`state`), then `session_id`, then `stream_ctl`,
// then `turn`, then the stdin queue's counters. `status_frames` and
// `app_requests` are taken alone, for one map or slot operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/child/config.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/history_read.hpp"
#include "engine/child/pending_kind.hpp"
#include "engine/protocol/client_msg.hpp"
#include "json/value.hpp"
#include "runtime/guarded.hpp"
#include "runtime/watch.hpp"

namespace child {

// Where the hand-shake stands. The values are the one-byte encoding the spawn
// hand-shake wait reads (the Muse phase uses the same): Started 0, Resumed 1,
// Starting 2, Failed 4.
enum class CodexPhase : std::uint8_t { Started = 0, Resumed = 1, Starting = 2, Failed = 4 };

inline bool is_running(CodexPhase phase) { return phase == CodexPhase::Started || phase == CodexPhase::Resumed; }

// One command of the application for a Codex child.
namespace codex_cmd {
struct UserMessage {
  json::Value input;                         // a JSON array of Codex input items
  std::optional<std::string> message_id{};  // the application's id of the message, when it gave one
};
struct Interrupt {};
struct SetModel {
  std::string model;
};
struct SetEffort {
  std::string effort;
};
struct SetPermissionMode {
  json::Value approval_policy;
  json::Value sandbox_policy;
  std::optional<json::Value> approvals_reviewer;
};
struct Rename {
  std::string name;
};
}  // namespace codex_cmd
using CodexCommand = std::variant<codex_cmd::UserMessage, codex_cmd::Interrupt, codex_cmd::SetModel,
                                  codex_cmd::SetEffort, codex_cmd::SetPermissionMode, codex_cmd::Rename>;

// A request made on the application's behalf, under the application's id; the
// name is also the subtype of its answer.
enum class AppRequestKind : std::uint8_t { mcp_status, codex_config_list, codex_config_set };
std::string_view app_request_kind_name(AppRequestKind kind);

// The fields behind the driver lock.
struct CodexState {
  CodexPhase phase = CodexPhase::Starting;
  std::vector<CodexCommand> queued_commands{};  // accepted while Starting, in arrival order
  std::optional<std::string> turn_id{};         // from turn/started
  bool turn_active = false;                     // turn/started .. turn/completed
  std::optional<std::string> offline_stopped{};  // the turn stopped because Codex only waits for the network
  // The turn's current wait for the network: when Codex first said it, and
  // when it last said it (it repeats the notice every 30-50 s while it waits).
  std::optional<std::string> network_wait_turn{};
  std::chrono::steady_clock::time_point network_wait_since{};
  std::chrono::steady_clock::time_point network_wait_last{};
  // The settings of the last model, effort and permission changes; the next
  // turn/start built takes them out.
  std::optional<std::string> next_model{};
  std::optional<std::string> next_effort{};
  std::optional<json::Value> next_approval_policy{};
  std::optional<json::Value> next_sandbox_policy{};
  std::optional<json::Value> next_approvals_reviewer{};
  std::map<std::string, PendingKind> requests{};             // the driver's own requests
  std::map<std::string, HistoryReadSender> thread_reads{};   // thread/read of the transcript history
  std::map<std::string, codex_cmd::UserMessage> steers{};    // the message of each turn/steer awaiting its reply
  bool deprecation_logged = false;  // a deprecation notice was logged while thread reads were outstanding
};

// The latest status notifications, each kept whole; a new one replaces the old.
struct CodexStatusFrames {
  std::shared_ptr<const json::Value> rate_limits{};  // account/rateLimits/updated
  std::shared_ptr<const json::Value> token_usage{};  // thread/tokenUsage/updated
};

class CodexThread {
 public:
  // The spawn's Codex settings and its optional resume thread id.
  protocol::CodexWireSpawn spawn{};
  std::optional<std::string> resume_thread_id{};

  // The child: copies of the handle's shared slots (session_id holds the
  // thread id), and of its facts.
  ChildState child{};
  std::string agent_id{};
  std::uint32_t pid = 0;
  bool bypass_launch = false;
  std::shared_ptr<SignalFilter> signal_filter{};  // the child settings' filter (none: every signal)
  // How long a turn may only wait for the network before it is stopped (the
  // spawn sets the child settings' grace).
  std::chrono::milliseconds offline_grace{kCodexOfflineGrace};

  // Always carries the value of state.phase; Starting at spawn.
  runtime::Watch<CodexPhase> phase_watch{CodexPhase::Starting};

  runtime::Guarded<CodexState> state{};  // the driver lock
  // Set while a turn waits for the network (state.network_wait_turn), so the
  // lines relayed past the dispatch end the wait without taking the lock.
  std::atomic<bool> network_waiting{false};
  runtime::Guarded<CodexStatusFrames> status_frames{};
  runtime::Guarded<std::map<std::string, AppRequestKind>> app_requests{};
};

using CodexThreadPtr = std::shared_ptr<CodexThread>;

// The leading fields of the driver's log lines: "agent=<id>", "agent=<id> pid=<pid>".
std::string log_agent(const CodexThread& thread);
std::string log_agent_pid(const CodexThread& thread);

}  // namespace child
