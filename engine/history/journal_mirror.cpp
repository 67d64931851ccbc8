// The journal follower: turns newly written journal lines of a session that
// Muse does not project itself into the notifications `muse serve` would have
// sent for it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/history/journal_fields.hpp"
#include "engine/history/muse_journal.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/utf8.hpp"

namespace muse_journal {

namespace {

using fields::contains;
using fields::find_count;
using fields::find_member;
using fields::find_object;
using fields::find_string;

// Marker words of the kinds the follower acts on; a line needs the family
// marker and one of these before it is parsed.
constexpr std::string_view kFamilyMarker = "\"runtime.session\"";
// The quotes around the first two keep them from matching inside longer words such as "restarted".
// A kind newly handled in mirror_line needs a marker here too, or its lines are dropped before
// they are parsed.
constexpr std::string_view kKindMarkers[] = {
    "\"started\"",           "\"terminal\"",           "assistant_message_committed", "workflow_run_launched",
    "workflow_script_fact", "workflow_child_lifecycle", "workflow_launch_reconciled",
};

// A cheap substring test that spares most of the work on other lines. A hit proves little, since
// the words may stand in any string or key of the line, so mirror_line checks the parsed fields
// again.
bool worth_parsing(std::string_view line) {
  if (!contains(line, kFamilyMarker)) return false;
  for (std::string_view marker : kKindMarkers) {
    if (contains(line, marker)) return true;
  }
  return false;
}

// A copy of a value as read; null when it cannot be held (never expected).
json::Value copy_of(const json::Buffered& value) {
  auto held = json::to_value(value);
  return held ? std::move(*held) : json::Value(nullptr);
}

json::Object params_with_item(json::Object item) {
  json::Object params;
  params["item"] = std::move(item);
  return params;
}

// A child object whose childId and attempt match.
json::Object* find_child(json::Array& children, std::string_view child_id, std::uint64_t attempt) {
  for (json::Value& child : children) {
    json::Object* object = child.if_object();
    if (object == nullptr) continue;
    const json::Value* id = object->if_contains("childId");
    const json::Value* at = object->if_contains("attempt");
    if (id == nullptr || !id->is_string() || id->get_string() != child_id || at == nullptr) continue;
    // An integer may be held as signed or unsigned, so both are compared. The sign is tested
    // before the cast, since -1 would otherwise become 2^64 - 1.
    if ((at->is_uint64() && at->get_uint64() == attempt) ||
        (at->is_int64() && at->get_int64() >= 0 && static_cast<std::uint64_t>(at->get_int64()) == attempt)) {
      return object;
    }
  }
  return nullptr;
}

json::Value turn_completed(const MirrorState& state, std::string_view run_id, const json::Buffered& event) {
  json::Object params;
  params["turnId"] = run_id;
  // The terminal value is copied whatever its kind, and a missing one is sent as null. The member
  // is thus present in every such frame.
  const json::Buffered* terminal = find_member(event, "terminal");
  params["terminal"] = terminal != nullptr ? copy_of(*terminal) : json::Value(nullptr);
  if (const json::Buffered* duration = find_member(event, "turn_duration_ms")) params["durationMs"] = copy_of(*duration);
  const bool completed = terminal != nullptr && terminal->kind() == json::Kind::string &&
                         terminal->as_string() == "completed";
  // A reason becomes an error unless the terminal is the string "completed"; a missing terminal
  // counts as not completed. So "failed" with reason "x" gives error {"message":"x"}, and
  // "completed" with the same reason gives no error.
  if (const auto reason = find_string(event, "reason"); reason && !completed) {
    json::Object error;
    error["message"] = *reason;
    params["error"] = std::move(error);
  }
  return notification(state.session_id, "turn/completed", std::move(params));
}

std::optional<json::Value> agent_message(const MirrorState& state, std::string_view run_id,
                                         const std::optional<std::string>& time_text, const json::Buffered& event) {
  const auto message_id = find_string(event, "message_id");
  const auto text = find_string(event, "text");
  // A message without an id or visible text gives no frame; text of white space alone counts as
  // none.
  if (!message_id || !text || fields::blank(*text)) return std::nullopt;
  json::Object item;
  item["itemId"] = *message_id;
  item["kind"] = "agentMessage";
  item["turnId"] = run_id;
  item["revision"] = 1;
  item["status"] = "completed";
  item["recordedAt"] = time_text.value_or("");
  item["text"] = *text;
  if (const auto phase = find_string(event, "phase")) item["phase"] = *phase;
  return notification(state.session_id, "item/completed", params_with_item(std::move(item)));
}

}  // namespace

json::Value notification(std::string_view session_id, std::string_view method, json::Object params) {
  // Set last, so it replaces any `sessionId` already in the params.
  params["sessionId"] = session_id;
  json::Object frame;
  frame["jsonrpc"] = "2.0";
  frame["method"] = method;
  frame["params"] = std::move(params);
  return frame;
}

// Builds a frame from the stored entry, so callers must update the entry first. The children are
// sent as the whole list so far, not as a change, and an unknown run gives none.
std::optional<json::Value> workflow_item_frame(MirrorState& state, std::string_view run_id, std::string_view method,
                                               std::string_view status) {
  auto found = state.workflows.find(std::string(run_id));
  if (found == state.workflows.end()) return std::nullopt;
  WorkflowEntry& entry = found->second;
  // Raised before it is sent, so successive frames of one entry carry rising revisions.
  ++entry.revision;
  json::Object item;
  item["itemId"] = entry.label;
  item["kind"] = "workflow";
  item["workflowRunId"] = run_id;
  item["entryId"] = entry.name;
  item["status"] = status;
  item["revision"] = entry.revision;
  item["recordedAt"] = entry.recorded_at;
  item["children"] = entry.children;
  return notification(state.session_id, method, params_with_item(std::move(item)));
}

// Folds one event into the child with the same id and attempt, or appends a new child. Attempt 2
// of a child is therefore a second element beside attempt 1, and an event without a usable attempt
// counts as attempt 1.
void merge_child_lifecycle(WorkflowEntry& entry, const json::Buffered& event) {
  const auto child_id = find_string(event, "child_id");
  if (!child_id) return;
  const std::uint64_t attempt = find_count(event, "attempt").value_or(1);
  json::Object* child = find_child(entry.children, *child_id, attempt);
  if (child == nullptr) {
    json::Object fresh;
    fresh["childId"] = *child_id;
    fresh["attempt"] = attempt;
    // The phase is taken just when the child is first seen. If the run moves from phase A to B, a
    // child added under A keeps A through its later updates.
    if (entry.phase) fresh["phase"] = *entry.phase;
    entry.children.emplace_back(std::move(fresh));
    // Taken after the append, because growing the array may move its elements.
    child = &entry.children.back().get_object();
  }
  for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"status", "status"},
                                 {"label", "label"},
                                 {"terminal", "terminal"}}) {
    // A field the event lacks, or holds as something other than a string, keeps its earlier value.
    if (const auto text = find_string(event, from)) (*child)[to] = *text;
  }
  if (const auto duration = find_count(event, "duration_ms")) (*child)["durationMs"] = *duration;
  // Usage is replaced as a whole, not summed: a count missing from this event becomes 0 even if an
  // earlier event gave it.
  if (const json::Buffered* usage = find_member(event, "usage")) {
    json::Object counts;
    counts["inputTokens"] = find_count(*usage, "input_tokens").value_or(0);
    counts["outputTokens"] = find_count(*usage, "output_tokens").value_or(0);
    (*child)["usage"] = std::move(counts);
  }
}

// Turns one line into at most one frame and keeps workflow state between calls, so lines must come
// in journal order. A launch creates the entry that phase facts, child events and the
// reconciliation look up; for a run without an entry those give nothing.
std::optional<json::Value> mirror_line(MirrorState& state, std::string_view line) {
  if (!worth_parsing(line) || !kit::valid_utf8(line)) return std::nullopt;
  json::Arena arena;
  auto read = json::read_document(line, arena);
  if (!read) return std::nullopt;
  const auto [payload, event] = fields::session_event(*read);
  if (event == nullptr) return std::nullopt;

  const std::optional<std::string_view> run_id = find_string(*payload, "run_id");
  std::optional<std::string> time_text;
  if (const auto at = find_count(*read, "recorded_at")) time_text = format_recorded_at(*at);
  const std::optional<std::string_view> kind = find_string(*event, "kind");
  if (!kind) return std::nullopt;
  // The mere presence of `task_id`, even as null, keeps an event from starting or ending a turn.
  const bool has_task = find_member(*event, "task_id") != nullptr;

  if (*kind == "started") {
    if (has_task || find_member(*event, "prompt") == nullptr || !run_id) return std::nullopt;
    json::Object params;
    params["turnId"] = *run_id;
    return notification(state.session_id, "turn/started", std::move(params));
  }
  if (*kind == "terminal") {
    if (has_task || !run_id) return std::nullopt;
    return turn_completed(state, *run_id, *event);
  }
  if (*kind == "assistant_message_committed") {
    if (!run_id) return std::nullopt;
    return agent_message(state, *run_id, time_text, *event);
  }

  // The kinds below concern a workflow and are keyed by its own run id, not by the `run_id` of the
  // payload.
  const std::optional<std::string_view> workflow = find_string(*event, "workflow_run_id");
  if (!workflow) return std::nullopt;
  const std::string key(*workflow);
  if (*kind == "workflow_run_launched") {
    WorkflowEntry entry;
    entry.label = std::string(find_string(*event, "workflow_task_id").value_or(*workflow));
    if (const json::Buffered* identity = find_object(*event, "name_identity")) {
      entry.name = std::string(find_string(*identity, "name").value_or(""));
    }
    entry.recorded_at = time_text.value_or("");
    // A repeated launch of the same run starts over: the children, phase and revision of the old
    // entry are dropped.
    state.workflows.insert_or_assign(key, std::move(entry));
    return workflow_item_frame(state, key, "item/started", "inProgress");
  }
  auto found = state.workflows.find(key);
  if (found == state.workflows.end()) return std::nullopt;
  if (*kind == "workflow_script_fact") {
    if (find_string(*event, "fact_kind") != std::optional<std::string_view>("phase")) return std::nullopt;
    const auto text = find_string(*event, "text");
    // A phase fact sends no frame; it shows up in children added later. One without text clears
    // the phase, so new children get none.
    found->second.phase = text ? std::optional<std::string>(*text) : std::nullopt;
    return std::nullopt;
  }
  if (*kind == "workflow_child_lifecycle") {
    found->second.recorded_at = time_text.value_or("");
    merge_child_lifecycle(found->second, *event);
    return workflow_item_frame(state, key, "item/updated", "inProgress");
  }
  if (*kind == "workflow_launch_reconciled") {
    const auto message = find_string(*event, "message");
    // The message is searched as text and not parsed. One containing "launch_admitted":false gives
    // "failed"; any other message, or none, gives "completed".
    const bool refused = message && contains(*message, "\"launch_admitted\":false");
    auto frame = workflow_item_frame(state, key, "item/completed", refused ? "failed" : "completed");
    // Erased after the frame is built, since the frame reads the entry. Later lines of this run
    // then find no entry and send nothing until it is launched again.
    state.workflows.erase(key);
    return frame;
  }
  return std::nullopt;
}

// Each chunk must hold whole lines: text after the last newline is treated as a line at once and
// not kept for the next call. The chunk "A\nB\n" yields "A", "B" and an empty line, which the
// marker test drops.
std::vector<json::Value> mirror_frames(MirrorState& state, std::string_view chunk) {
  std::vector<json::Value> out;
  for (;;) {
    const std::size_t end = chunk.find('\n');
    if (auto frame = mirror_line(state, chunk.substr(0, end))) out.push_back(std::move(*frame));
    if (end == std::string_view::npos) break;
    chunk.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace muse_journal
