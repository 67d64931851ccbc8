// What the commands on a live child share with the drivers' command routing:
// the command results and their errors, the pushes of request lines, and the
// small accessors of the subscribe path. The commands themselves, which pick
// the driver, are engine/child/ops/commands.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/child/events.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/server_msg.hpp"
#include "json/value.hpp"

namespace child {

// Every failure of a command other than ChildBusy: its display text.
struct PlainError {
  std::string text{};
  bool operator==(const PlainError&) const = default;
};
// ChildBusy is told apart by its type; the server answers it with "childBusy",
// every other error with "noChild" and its text.
using CommandError = std::variant<ChildBusy, PlainError>;
template <class T>
using CommandResult = std::expected<T, CommandError>;

inline bool is_child_busy(const CommandError& e) { return std::holds_alternative<ChildBusy>(e); }
std::string display_text(const CommandError& e);

inline constexpr std::string_view kCodexUnavailableText = "codex driver not available in this build";
// A Muse handle made without its session (only tests make one) has no session to command.
inline constexpr std::string_view kMuseNoSessionText = "muse session never started";

// Why an `mcp` request cannot go to a child of this driver: "mcp is not
// available on a muse thread" for Muse; none for Codex and Claude Code.
std::optional<std::string> mcp_unavailable_reason(const Driver& driver);

// A fresh random version-4 UUID: 36 characters, lower-case hex with hyphens.
std::string random_uuid();

// The plain text of a message content: a string itself; the "text" of an
// array's {"type":"text"} blocks joined with line feeds; else empty.
std::string message_text(const json::Value& content);

// {"type":"control_response","response":{"subtype":"error","request_id":<id>,"error":<text>}}:
// the failure answer the application gets for a request that a child cannot serve.
json::Value control_response_failure(std::string_view request_id, std::string_view text);

// A command's failure with its display text.
std::unexpected<CommandError> plain_error(std::string_view text);
// A command's ChildBusy failure.
std::unexpected<CommandError> busy_error();
// "agent=<id> pid=<pid>", the leading fields of a command's log line.
std::string log_agent_pid(const ChildHandle& child);
// A push's outcome as a command result: refused -> ChildBusy, closed -> "child stdin is closed".
CommandResult<void> push_result(PushOutcome outcome);
// A bounded one-line push: refused -> ChildBusy, closed -> "child stdin is closed".
CommandResult<void> push_stdin_line(const StdinQueue& queue, std::string line);

// "vantory-<pid>-<n>", n taken from the child's request counter.
std::string next_request_id(const ChildHandle& child);

// Where a user message went as the child was handed it, by what the engine
// knew then: into the turn the child is running (Claude Code reads it as that
// turn goes on, Codex takes it as a steer, Muse's turn start steers the busy
// session), as the start of a new turn, or held back for the turn an armed
// auto-continue resumes with.
enum class SendRoute : std::uint8_t { new_turn, into_turn, held };

// The route's word on the wire: "newTurn", "turn", "queued".
std::string_view send_route_word(SendRoute route);

// True while the child does work of its own: an open turn, a turn requested
// less than 30 s ago, a running workflow, or live background tasks.
bool is_working(const ChildHandle& child);

// The latest system/init record (immutable, shared), or null.
std::shared_ptr<const json::Value> init_record(const ChildHandle& child);
std::vector<protocol::ModelChoice> models_snapshot(const ChildHandle& child);
// Publishes one message on the child's broadcast (dropped with no subscriber).
void emit(const ChildHandle& child, protocol::ServerMsg msg);
// A receiver of the messages published after the call.
EventReceiver subscribe(const ChildHandle& child);

}  // namespace child

namespace history {

// The scratch area of a history reopen: its directory and the files reserved
// in it so far (what becomes of them is the reopen's business).
struct ScratchArea {
  std::filesystem::path dir{};
  std::vector<std::filesystem::path> reserved{};
};

// Creates the directory when missing and a new empty file
// "reopen-<engine pid>-<wall clock ns>-<process-wide counter>" in it (created
// exclusively, mode 0600), records it in the area and returns its path. Blocks
// on the file system: call it on the blocking pool. Nothing is retried; a
// failure records nothing.
std::expected<std::filesystem::path, std::error_code> reopen_scratch_name(ScratchArea& area);

}  // namespace history
