// Muse session journals: where a session's `session.jsonl` lies under the
// Muse data directory, the whole-file scan the readers share, the workflow
// facts (child labels and phases) read back from it, and the pieces the Muse
// driver uses to mirror, comment, seed and repair a session.
//
// Nothing here is an error to its callers: a missing root, a missing or
// unreadable journal, an oversized one or a malformed line give an empty
// result. Every function that touches a file blocks: callers run it on the
// blocking pool or an operating-system thread of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/buffered.hpp"
#include "json/value.hpp"
#include "kit/io_error.hpp"

namespace muse_journal {

// ---- Where a journal lies ------------------------------------------------

// The Muse data directory of an environment: "muse" under a non-empty
// XDG_DATA_HOME, else ".local/share/muse" under a non-empty HOME, else none.
std::optional<std::filesystem::path> data_root_in(const std::map<std::string, std::string>& env);

// The three relative journal paths of a canonical session id (36 characters,
// hyphens at 8, 13, 18, 23, hex digits elsewhere): sessions/YYYY/MM/DD/<id>/
// session.jsonl for the UTC day of the id's first 48 bits (ms since the
// epoch), the day before and the day after. None for any other id.
std::optional<std::vector<std::filesystem::path>> session_journal_candidates(std::string_view session_id);

// The first candidate under the root that is a regular file (links followed).
std::optional<std::filesystem::path> session_journal(const std::filesystem::path& data_root,
                                                     std::string_view session_id);

// ---- The whole-file scan -------------------------------------------------

// Journals above this size are never scanned.
inline constexpr std::uint64_t kScanLimit = 67'108'864;

// Finds the session's journal and hands each line (line feed removed; a last
// line without one included) to `line`, in file order. Nothing happens when
// there is no journal, it cannot be opened or measured, or it is larger than
// kScanLimit; a read error ends the scan quietly.
void scan_journal(const std::filesystem::path& data_root, std::string_view session_id,
                  const std::function<void(std::string_view line)>& line);

// ---- Workflow facts ------------------------------------------------------

struct ChildMeta {
  std::optional<std::string> label{};
  std::optional<std::string> phase{};
  bool operator==(const ChildMeta&) const = default;
};
// (child id, attempt) -> label and phase.
using ChildTable = std::map<std::pair<std::string, std::uint64_t>, ChildMeta>;
// Workflow run id -> its child table.
using WorkflowFacts = std::map<std::string, ChildTable>;

// The child table of every workflow run the journal records.
WorkflowFacts workflow_facts(const std::filesystem::path& data_root, std::string_view session_id);

// Fills the labels and phases the children of a history workflow item lack
// from the table; the number of children changed.
std::size_t merge_workflow_children(json::Value& item, const ChildTable& table);

// merge_workflow_children over every "workflow" item with facts for its run;
// the total changed.
std::size_t merge_workflow_facts(std::vector<json::Value>& items, const WorkflowFacts& facts);

// ---- Commentary ----------------------------------------------------------

// One commentary message of the assistant.
struct Commentary {
  std::string message_id{};
  std::string run_id{};
  std::string text{};
  std::uint64_t recorded_at_us = 0;
};

// The commentary of one journal line; none for any other line.
std::optional<Commentary> commentary_of_line(std::string_view line);

// A journal time (microseconds since the epoch) as "YYYY-MM-DDTHH:MM:SS.ffffffZ", UTC.
std::string format_recorded_at(std::uint64_t recorded_at_us);

// The history item of a commentary message: itemId, kind "agentMessage",
// turnId, revision 1, status "completed", recordedAt, text, phase "commentary".
json::Value commentary_item(const Commentary& commentary);

// {"jsonrpc":"2.0","method":"item/completed","params":{"sessionId":..,"item":..}}.
json::Value commentary_frame(std::string_view session_id, const Commentary& commentary);

// ---- Mirror ----------------------------------------------------------------

// A workflow run the mirror has seen launched and not yet reconciled.
struct WorkflowEntry {
  std::string label{};        // the launch's workflow_task_id, else the run id: sent as itemId
  std::string name{};         // name_identity.name of the launch, else empty: sent as entryId
  std::string recorded_at{};  // time text of the launch, then of each child record; may be empty
  json::Array children{};     // one object per (childId, attempt), in first-seen order
  std::optional<std::string> phase{};  // the script's latest "phase" fact
  std::uint64_t revision = 0;          // raised before each notification about the run
};

// The journal translation's state of one mirrored session, kept between calls.
struct MirrorState {
  std::string session_id{};                       // copied into every notification
  std::map<std::string, WorkflowEntry> workflows{};  // by workflow run id
};

// {"jsonrpc":"2.0","method":method,"params":params} with params.sessionId set
// to the session id (replacing any value).
json::Value notification(std::string_view session_id, std::string_view method, json::Object params);

// The notification one journal line stands for, if any, updating the state.
std::optional<json::Value> mirror_line(MirrorState& state, std::string_view line);

// The notifications that a chunk of whole journal lines stands for, in
// journal order (at most one per line), in the form the child writes on its
// stdout: turn/started, turn/completed, item/started, item/updated and
// item/completed. Nothing but the state is carried between chunks.
std::vector<json::Value> mirror_frames(MirrorState& state, std::string_view chunk);

// The workflow item notification of a run in the table (its revision raised
// first); none when the run is not in the table.
std::optional<json::Value> workflow_item_frame(MirrorState& state, std::string_view run_id, std::string_view method,
                                               std::string_view status);

// Merges one "workflow_child_lifecycle" event (the event object as read) into
// the entry's children: finds or appends the child of (child_id, attempt) and
// sets the status, label, terminal, durationMs and usage the event carries.
void merge_child_lifecycle(WorkflowEntry& entry, const json::Buffered& event);

// ---- Context seed ----------------------------------------------------------

// {"jsonrpc":"2.0","method":"session/contextUsage","params":{"sessionId":..,
// "usedTokens":input+output}}, the sum saturating at the largest u64.
json::Value context_usage_frame(std::string_view session_id, std::uint64_t input_tokens,
                                std::uint64_t output_tokens);

// The body of the "muse-context-seed" thread: reads the session's last model
// usage from the journal; when found, builds the "session/contextUsage"
// notification and hands it to `offer`, which stores and broadcasts it when
// the status snapshot holds no token or context usage yet (and returns
// whether it did). Logs INFO "muse_context_seed agent=<agent> found=true
// tokens=<n>" when stored, nothing when `offer` declined, or
// "muse_context_seed agent=<agent> found=false" when nothing was found.
void seed_context_usage(std::string_view agent_id, const std::filesystem::path& data_root,
                        std::string_view session_id, const std::function<bool(json::Value)>& offer);

// ---- Repair ----------------------------------------------------------------

// The tool_results_cleared entry was dropped; the old journal is kept here.
struct RepairDropped {
  std::filesystem::path backup{};
};
// No entry or more than one matched: nothing was written.
struct RepairNoChange {};
using RepairResult = std::variant<RepairDropped, RepairNoChange, kit::IoError>;

// How long the repair waits for the journal's lock.
inline constexpr int kRepairLockWaitMs = 2'000;

// Removes the one tool_results_cleared entry naming (sequence, call id) from
// the journal, through "session.jsonl.vantory-repair.tmp", keeping the old one
// as "session.jsonl.vantory-repair-<tag>.bak" (both with the journal's mode).
// It holds an exclusive flock on the journal throughout (waiting at most
// kRepairLockWaitMs; then the error "journal is locked", kind WouldBlock) and
// renames the new journal into place only when the journal's inode, size and
// mtime are still those it read; otherwise it removes the temporary file and
// fails "journal changed during repair" (kind Other), the journal untouched.
// Bytes appended to the old journal after that check (by an appender that
// takes no lock) are copied onto the end of the new one after the rename; a
// failure of that copy is returned as its error, the journal then replaced.
// A journal above 512 MiB is the error "journal too large to repair" (kind
// Other). Repairs of one journal must not overlap (they share the temp name).
RepairResult repair_cleared_tool_result(const std::filesystem::path& journal, std::uint64_t sequence,
                                        std::string_view call_id, std::string_view tag);

}  // namespace muse_journal
