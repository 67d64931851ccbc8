// Auto-continue of a Claude Code child after a usage limit resets, and its
// auto-resume setting.
//
// When a turn ends on a rate-limit error, the record handling arms the child's
// state with a fire time (the reset time plus a delay); a sender task then
// writes "continue" at that time, or the user messages that were deferred while
// it waited. Whether "continue" is really sent is the auto-resume setting: the
// application's override, else Claude Code's "autoContinueAtUsageLimit".
//
// The state lives in the child's `auto_continue` slot. Its mutex is taken
// alone, for short steps only, never across a stdin push, a sleep, a file read
// or a broadcast.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/child/claude_state.hpp"
#include "engine/child/events.hpp"
#include "engine/child/stdin_queue.hpp"
#include "json/value.hpp"
#include "runtime/guarded.hpp"

namespace boost::asio {
class io_context;
}

namespace child {
struct ChildState;
struct ChildHandle;
}

namespace auto_continue {

inline constexpr std::uint64_t kDefaultDelayMs = 60'000;
inline constexpr std::size_t kMaxDeferred = 50;       // user messages held while armed
inline constexpr std::uint32_t kMaxConsecutive = 5;   // auto-continues in a row before giving up
inline constexpr std::string_view kDelayVar = "VANTORY_CORRALD_AUTO_CONTINUE_DELAY_MS";
inline constexpr std::string_view kAutoResumeVar = "VANTORY_CORRALD_AUTO_RESUME";
inline constexpr std::string_view kSettingKey = "autoContinueAtUsageLimit";
#ifdef __APPLE__
inline constexpr std::string_view kManagedSettings = "/Library/Application Support/ClaudeCode/managed-settings.json";
#else
inline constexpr std::string_view kManagedSettings = "/etc/claude-code/managed-settings.json";
#endif

// Where auto-continue looks for the child's settings; fixed at spawn.
struct Ctx {
  std::string cwd{};
  std::optional<std::string> config_dir{};  // the Claude configuration directory, when one is known
};

// A user message held back while an auto-continue is armed; built by the
// user-message command and written when the arming fires.
struct DeferredMessage {
  std::string uuid{};  // the user line's uuid
  std::string line{};  // the complete Claude Code user line
  std::string text{};  // plain text of the content
  std::optional<std::string> message_id{};
  std::uint64_t queued_at_ms = 0;  // ms since the epoch
};

// A scheduled auto-continue.
struct Armed {
  std::uint64_t fire_at_ms = 0;
  std::uint64_t resets_at_ms = 0;
  std::uint64_t generation = 0;
  bool operator==(const Armed&) const = default;
};

struct State {
  std::optional<std::uint64_t> limit{};  // reset time of the last rejecting rate-limit event, ms
  std::optional<Armed> armed{};          // none: idle
  std::vector<DeferredMessage> deferred{};
  std::uint64_t delay_after_reset_ms = kDefaultDelayMs;
  std::uint64_t min_delay_ms = kDefaultDelayMs;
  std::uint64_t generation = 0;  // bumped whenever an arming is made, cancelled or made obsolete
  std::uint32_t consecutive = 0;  // auto-continues since the last normal turn end or user message
  bool rate_limit_error_seen = false;  // in the current turn
  bool awaiting_reset = false;         // a turn ended on a rate limit before its reset time was known
  bool resumes = true;                 // the auto-resume setting as last resolved
  std::optional<bool> resume_override{};  // the application's choice; none: follow the settings files

  bool is_armed() const { return armed.has_value(); }
};

using StateSlot = std::shared_ptr<runtime::Guarded<State>>;

// The outcome of looking at one record.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
struct GaveUp {
  bool operator==(const GaveUp&) const = default;
};
using Decision = std::variant<Nothing, Armed, GaveUp>;

using Overrides = std::map<std::string, std::string>;

// The delay setting's value: white space trimmed, an optional "+" and decimal
// digits forming an unsigned 64-bit number; anything else gives none.
std::optional<std::uint64_t> parse_delay_ms(std::string_view text);
// The auto-resume variable: "true"/"1" and "false"/"0" after trimming; else none.
std::optional<bool> parse_auto_resume(std::string_view text);

// The spawn-time state: both delays and the override from the child's prepared
// environment overrides (not the engine's environment), resumes true.
State initial_state(const Overrides& overrides);

// The Claude configuration directory: CLAUDE_CONFIG_DIR, else HOME/.claude;
// each looked up in the overrides when present and not empty, else in the
// engine's own environment.
std::optional<std::string> config_dir(const Overrides& overrides);

// Feeds one output record to the state (the caller holds its lock).
Decision observe(State& state, const json::Value& record, std::uint64_t now_ms);
// Arms for `reset_ms`, or gives up after kMaxConsecutive with nothing waiting.
Decision arm(State& state, std::uint64_t reset_ms, std::uint64_t now_ms);

// The status event payload: armed object when armed, else the idle one.
json::Value status(const State& state);
// {"type":"vantory_auto_continue","state":"idle"} plus "sent"/"dropped" when non-empty.
json::Value idle_status(const std::vector<std::string>& sent, const std::vector<std::string>& dropped);

// The settings files consulted, in order: managed, the project's
// .claude/settings.local.json and .claude/settings.json, the configuration
// directory's settings.json.
std::vector<std::string> settings_files(std::string_view managed, const std::string& cwd,
                                        const std::optional<std::string>& config_dir);
// The first file that holds a boolean "autoContinueAtUsageLimit" decides; true
// when none does. Files are read afresh (small synchronous reads); one over
// 1 MiB is skipped with "WARN auto_continue_settings_too_large path=<file>
// max_bytes=1048576".
bool enabled_in(const std::vector<std::string>& files);
bool enabled(const std::string& cwd, const std::optional<std::string>& config_dir);
// The override when set, else the settings files. Takes the state's lock only
// for reading the override, never across the file reads.
bool resumes(const Ctx& ctx, runtime::Guarded<State>& state);

// What one sender task holds: copies of the child's slots it reads or updates.
struct SenderParts {
  std::string agent_id{};
  std::uint64_t generation = 0;
  Ctx ctx{};
  StateSlot state{};
  std::shared_ptr<std::atomic<bool>> alive{};
  std::shared_ptr<std::atomic<bool>> expected_exit{};
  std::shared_ptr<child::Events> events{};
  std::shared_ptr<runtime::Guarded<child::StreamCtl>> stream_ctl{};
  std::shared_ptr<runtime::Guarded<std::optional<std::uint64_t>>> turn{};
  child::StdinQueue stdin{};
  // The longest single sleep before the checks run again.
  std::chrono::milliseconds max_nap{20'000};
};

// The sender parts of a child for one arming.
SenderParts sender_parts(const child::ChildState& state, std::string agent_id, const Ctx& ctx,
                         std::uint64_t generation);

// Starts the sender task of one arming on `io`. It waits for the fire time and
// sends, or ends silently once its generation is out of date.
void start_sender(boost::asio::io_context& io, SenderParts parts);

}  // namespace auto_continue

namespace child {

// Acts on a decision of auto_continue::observe, after the record was handled:
// for an arming resolves resumes, stores it, logs "auto_continue_armed",
// broadcasts the armed status and starts the sender on `io`; for a give-up logs
// "auto_continue_gave_up". Takes the auto-continue lock itself (call it with no
// lock held). `io` may be null only when the decision is not an arming.
void arm_auto_continue(const ChildState& state, const std::string& agent_id, const auto_continue::Ctx& ctx,
                       boost::asio::io_context* io, const auto_continue::Decision& decision);

// The state's status under its lock (the subscribe replay's item).
json::Value auto_continue_status(const ChildState& state);

// The set-auto-resume command: stores the override at once; a task on `io`
// then resolves resumes (the settings files are read on the blocking pool),
// stores it, logs "auto_continue_setting" and, while armed, broadcasts the new
// status. It cannot fail.
void set_auto_resume(boost::asio::io_context& io, const ChildHandle& child, std::optional<bool> value);

}  // namespace child
