// Readers that rebuild part of a Muse session from its whole journal: failed
// turns, commentary, replay items (prompts, steering messages, final
// assistant messages), dialog waits and the last model usage.
//
// Each reads the journal once (muse_journal::scan_journal), parses only the
// lines that carry its marker words, and never fails: a missing, unreadable or
// oversized journal gives the empty result. They block: run them on the
// blocking pool. Readers share no state and may run in parallel, also while
// Muse appends to the journal (a half-written last line is dropped).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/history/muse_journal.hpp"
#include "json/value.hpp"

namespace muse_journal {

// A top-level turn that ended other than "completed".
struct FailedTurn {
  std::string run_id{};
  std::string terminal{};             // the final status text
  std::optional<std::string> reason{};  // untrimmed; none when absent or blank
  bool operator==(const FailedTurn&) const = default;
};

// One approval or user-input wait that was opened and later closed.
struct DialogWait {
  std::string tool_call_id{};
  std::uint64_t started_ms = 0;  // milliseconds since the epoch
  std::uint64_t ended_ms = 0;
  bool operator==(const DialogWait&) const = default;
};

// Token counts of a finished model call.
struct ModelUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const ModelUsage&) const = default;
};

// ---- Line filters ----------------------------------------------------------

// The failed turn one journal line records; none for any other line.
std::optional<FailedTurn> failed_turn_of_line(std::string_view line);

// The replay item one journal line stands for ("userMessage" for a prompt or a
// steering message, "agentMessage" for a final assistant message); none for
// any other line. A prompt that begins with `prompt_prefix` (when not empty)
// followed by two line feeds shows only what follows them as displayText.
std::optional<json::Value> transcript_record_of_line(std::string_view line, std::string_view prompt_prefix);

// The six keys every replay item starts with: itemId, kind, turnId,
// revision 1, status "completed", recordedAt.
json::Object base_item(std::string_view item_id, std::string_view kind, std::string_view turn_id,
                       std::string_view recorded_at);

// ---- Whole-journal readers -------------------------------------------------

// Failed top-level turns, in journal order.
std::vector<FailedTurn> failed_turns(const std::filesystem::path& data_root, std::string_view session_id);

// Commentary messages, in journal order.
std::vector<Commentary> commentary(const std::filesystem::path& data_root, std::string_view session_id);

// Replay items, in journal order.
std::vector<json::Value> transcript_records(const std::filesystem::path& data_root, std::string_view session_id,
                                            std::string_view prompt_prefix);

// Closed approval and user-input waits, in the order they closed; waits still
// open at the end of the journal are left out.
std::vector<DialogWait> dialog_waits(const std::filesystem::path& data_root, std::string_view session_id);

// The usage of the journal's last "model_completed" event that has one.
std::optional<ModelUsage> last_model_usage(const std::filesystem::path& data_root, std::string_view session_id);

}  // namespace muse_journal
