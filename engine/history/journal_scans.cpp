/*
 * Turns journal lines into failed turns, replay items, dialog waits and token usage, and collects
 * these over a whole journal. Each line filter here first looks for marker words in the raw text,
 * then parses the line and checks its fields, because a marker may also sit inside message text.
 * Failed turns and replay items are judged from one line alone, while waits and usage need state
 * that the reader passes from line to line. Journal order therefore matters: a wait has to open
 * before it can close, and a later usage replaces an earlier one.
 */
#include "engine/history/journal_scans.hpp"

#include <map>
#include <utility>

#include "engine/history/journal_fields.hpp"
#include "json/reader.hpp"
#include "kit/utf8.hpp"

namespace muse_journal {

namespace {

using fields::contains;
using fields::find_count;
using fields::find_member;
using fields::find_object;
using fields::find_string;

// The quotes are part of the marker, so it matches a whole JSON string:
// "approval_wait.effect.started" does not contain it.
constexpr std::string_view kStartedMarker = "\"started\"";

// The line itself when it is valid UTF-8, else a copy with every invalid
// sequence replaced by U+FFFD (kept in `repaired`).
std::string_view repaired_utf8(std::string_view line, std::string& repaired) {
  // The returned view points either into the caller's line or into `repaired`, so both have to
  // outlive it.
  if (kit::valid_utf8(line)) return line;
  repaired = kit::lossy_utf8(line);
  return repaired;
}

// What follows "<prefix>\n\n" at the start of the prompt, else the prompt.
std::string_view display_text(std::string_view prompt, std::string_view prefix) {
  // Every string starts with an empty prefix, so without the first test a prompt "\n\nWhy?" would
  // lose its line feeds.
  if (prefix.empty() || !prompt.starts_with(prefix)) return prompt;
  const std::string_view rest = prompt.substr(prefix.size());
  // With the prefix "RULES", the prompt "RULES\n\nWhy?" gives "Why?" and "RULES\n\n" gives an
  // empty text, but "RULES\nWhy?" stays whole.
  return rest.starts_with("\n\n") ? rest.substr(2) : prompt;
}

// Open waits: "a:<pending action id>" or "q:<prompt id>" -> (tool call id, started ms).
using OpenWaits = std::map<std::string, std::pair<std::string, std::uint64_t>>;

// Ends the wait under `key` and reports it. An end with no open wait is ignored, so a second end
// for the same key has no effect.
void close_wait(OpenWaits& open, const std::string& key, std::uint64_t at_ms, std::vector<DialogWait>& out) {
  auto found = open.find(key);
  if (found == open.end()) return;
  auto [tool_call_id, started] = std::move(found->second);
  // Erased before the times are compared, so an end earlier than its start uses the wait up:
  // opened at 6000 and ended at 5500 it gives nothing, and a further end at 7000 finds no entry.
  // The pair is moved out first because erasing destroys the map's element.
  open.erase(found);
  if (at_ms >= started) out.push_back({std::move(tool_call_id), started, at_ms});
}

// A start adds to `open`; an end takes the entry out and appends to `out`, which is therefore in
// closing order. A line that lacks a needed field changes neither.
void dialog_wait_of_line(std::string_view raw, OpenWaits& open, std::vector<DialogWait>& out) {
  if (!contains(raw, "approval_wait.effect") && !contains(raw, "user_input_prompt")) return;
  std::string repaired;
  const std::string_view line = repaired_utf8(raw, repaired);
  json::Arena arena;
  auto read = json::read_document(line, arena);
  if (!read || read->kind() != json::Kind::object) return;
  const auto recorded_at = find_count(*read, "recorded_at");
  if (!recorded_at) return;
  // Microseconds to milliseconds, rounded down: 1000999 becomes 1000.
  const std::uint64_t at_ms = *recorded_at / 1000;
  const auto family = find_string(*read, "payload_type");
  if (!family) return;
  const json::Buffered* payload = find_object(*read, "payload");
  if (payload == nullptr) return;

  if (*family == "approval_wait.effect.started" || *family == "approval_wait.effect.terminal") {
    const json::Buffered* record = find_object(*payload, "record");
    if (record == nullptr) return;
    const auto action = find_string(*record, "pending_action_id");
    if (!action) return;
    // The "a:" and "q:" prefixes keep an action id and a prompt id with the same text apart in the
    // shared map.
    std::string key = "a:" + std::string(*action);
    // The end needs no tool call id of its own, since the one stored at the start is reported.
    if (*family == "approval_wait.effect.terminal") return close_wait(open, key, at_ms, out);
    const auto tool_call_id = find_string(*record, "tool_call_id");
    // A repeated start replaces the stored id and time, so the wait counts from the latest start.
    if (tool_call_id) open.insert_or_assign(std::move(key), std::pair{std::string(*tool_call_id), at_ms});
    return;
  }
  if (*family != "runtime.session") return;
  const json::Buffered* event = find_object(*payload, "event");
  if (event == nullptr) return;
  const auto prompt_id = find_string(*event, "prompt_id");
  const auto kind = find_string(*event, "kind");
  if (!prompt_id || !kind) return;
  std::string key = "q:" + std::string(*prompt_id);
  if (*kind == "user_input_prompt_requested") {
    const auto tool_call_id = find_string(*event, "tool_call_id");
    if (tool_call_id) open.insert_or_assign(std::move(key), std::pair{std::string(*tool_call_id), at_ms});
  } else if (*kind == "user_input_prompt_settled") {
    close_wait(open, key, at_ms, out);
  }
}

// Replaces `last` only once the line has proved usable; every early return leaves the earlier
// usage in place.
void model_usage_of_line(std::string_view raw, std::optional<ModelUsage>& last) {
  if (!contains(raw, "model_completed")) return;
  std::string repaired;
  const std::string_view line = repaired_utf8(raw, repaired);
  json::Arena arena;
  auto read = json::read_document(line, arena);
  if (!read) return;
  const auto [payload, event] = fields::session_event(*read);
  if (event == nullptr) return;
  // The marker may come from a prompt's text, so the event kind decides. A missing kind is an
  // empty optional and compares unequal too.
  if (find_string(*event, "kind") != std::optional<std::string_view>("model_completed")) return;
  const json::Buffered* usage = find_member(*event, "usage");
  if (usage == nullptr) return;
  const auto input = find_count(*usage, "input_tokens");
  if (!input) return;
  // Input tokens are required, but an absent or unusable output count, such as -1, becomes 0.
  last = ModelUsage{*input, find_count(*usage, "output_tokens").value_or(0)};
}

}  // namespace

// Insertion order is the order of the serialised keys, so callers add their own keys after these
// six.
json::Object base_item(std::string_view item_id, std::string_view kind, std::string_view turn_id,
                       std::string_view recorded_at) {
  json::Object item;
  item["itemId"] = item_id;
  item["kind"] = kind;
  item["turnId"] = turn_id;
  item["revision"] = 1;
  item["status"] = "completed";
  item["recordedAt"] = recorded_at;
  return item;
}

std::optional<FailedTurn> failed_turn_of_line(std::string_view line) {
  // Invalid UTF-8 drops the line here, while the wait and usage filters repair it and read on.
  if (!contains(line, "\"terminal\"") || !contains(line, "\"runtime.session\"") || !kit::valid_utf8(line)) {
    return std::nullopt;
  }
  json::Arena arena;
  auto read = json::read_document(line, arena);
  if (!read) return std::nullopt;
  const auto [payload, event] = fields::session_event(*read);
  if (event == nullptr) return std::nullopt;
  if (find_string(*event, "kind") != std::optional<std::string_view>("terminal")) return std::nullopt;
  // The mere presence of task_id, whatever its value, rules the line out as a top-level turn.
  if (find_member(*event, "task_id") != nullptr) return std::nullopt;
  const auto terminal = find_string(*event, "terminal");
  // A status that is not a string, such as 7, reads as absent and records no failure.
  if (!terminal || *terminal == "completed") return std::nullopt;
  const auto run_id = find_string(*payload, "run_id");
  if (!run_id) return std::nullopt;
  // The result owns copies, because the views must not be used after the arena and the line are
  // gone.
  FailedTurn turn{.run_id = std::string(*run_id), .terminal = std::string(*terminal), .reason = std::nullopt};
  if (const auto reason = find_string(*event, "reason"); reason && !fields::blank(*reason)) {
    turn.reason = std::string(*reason);
  }
  return turn;
}

std::optional<json::Value> transcript_record_of_line(std::string_view line, std::string_view prompt_prefix) {
  // Testing for "user_steer" instead of the queued kind lets other queued items be skipped without
  // parsing.
  if (!contains(line, kStartedMarker) && !contains(line, "user_steer") &&
      !contains(line, "assistant_message_committed")) {
    return std::nullopt;
  }
  if (!kit::valid_utf8(line)) return std::nullopt;
  json::Arena arena;
  auto read = json::read_document(line, arena);
  if (!read) return std::nullopt;
  const auto [payload, event] = fields::session_event(*read);
  if (event == nullptr) return std::nullopt;
  // This kind belongs to the payload; the event has its own, read below. The failed-turn filter
  // does not ask for it.
  if (find_string(*payload, "kind") != std::optional<std::string_view>("run")) return std::nullopt;
  const auto run_id = find_string(*payload, "run_id");
  const auto recorded_at = find_count(*read, "recorded_at");
  if (!run_id || !recorded_at) return std::nullopt;
  const std::string time_text = format_recorded_at(*recorded_at);
  const auto kind = find_string(*event, "kind");
  if (!kind) return std::nullopt;

  if (*kind == "started") {
    const auto prompt = find_string(*event, "prompt");
    const auto id = find_string(*read, "id");
    if (!prompt || fields::blank(*prompt) || !id) return std::nullopt;
    // The journal record's own id names prompts and steering messages, while assistant messages go
    // by their message_id.
    json::Object item = base_item(*id, "userMessage", *run_id, time_text);
    item["text"] = *prompt;
    item["displayText"] = display_text(*prompt, prompt_prefix);
    return item;
  }
  if (*kind == "inbox_item_queued") {
    const json::Buffered* source = find_object(*event, "source");
    // The exact match matters, as the marker test also lets "user_steer_x" through.
    if (source == nullptr || find_string(*source, "source") != std::optional<std::string_view>("user_steer")) {
      return std::nullopt;
    }
    const json::Buffered* queued = find_object(*event, "payload");
    if (queued == nullptr) return std::nullopt;
    const auto prompt = find_string(*queued, "prompt");
    const auto id = find_string(*read, "id");
    // Unlike a starting prompt, a blank steering prompt is kept.
    if (!prompt || !id) return std::nullopt;
    json::Object item = base_item(*id, "userMessage", *run_id, time_text);
    item["text"] = *prompt;
    item["displayText"] = find_string(*queued, "display_prompt").value_or(*prompt);
    item["steered"] = true;
    return item;
  }
  if (*kind == "assistant_message_committed") {
    // Only this exact phase is left out; a message without a phase counts as final.
    if (find_string(*event, "phase") == std::optional<std::string_view>("commentary")) return std::nullopt;
    const auto text = find_string(*event, "text");
    const auto message_id = find_string(*event, "message_id");
    if (!text || fields::blank(*text) || !message_id) return std::nullopt;
    json::Object item = base_item(*message_id, "agentMessage", *run_id, time_text);
    item["text"] = *text;
    return item;
  }
  return std::nullopt;
}

std::vector<FailedTurn> failed_turns(const std::filesystem::path& data_root, std::string_view session_id) {
  std::vector<FailedTurn> out;
  scan_journal(data_root, session_id, [&](std::string_view line) {
    if (auto turn = failed_turn_of_line(line)) out.push_back(std::move(*turn));
  });
  return out;
}

std::vector<Commentary> commentary(const std::filesystem::path& data_root, std::string_view session_id) {
  std::vector<Commentary> out;
  scan_journal(data_root, session_id, [&](std::string_view line) {
    if (auto found = commentary_of_line(line)) out.push_back(std::move(*found));
  });
  return out;
}

std::vector<json::Value> transcript_records(const std::filesystem::path& data_root, std::string_view session_id,
                                            std::string_view prompt_prefix) {
  std::vector<json::Value> out;
  scan_journal(data_root, session_id, [&](std::string_view line) {
    if (auto item = transcript_record_of_line(line, prompt_prefix)) out.push_back(std::move(*item));
  });
  return out;
}

std::vector<DialogWait> dialog_waits(const std::filesystem::path& data_root, std::string_view session_id) {
  std::vector<DialogWait> out;
  // Lives for one call, so waits that never close are discarded with it on return.
  OpenWaits open;
  scan_journal(data_root, session_id, [&](std::string_view line) { dialog_wait_of_line(line, open, out); });
  return out;
}

std::optional<ModelUsage> last_model_usage(const std::filesystem::path& data_root, std::string_view session_id) {
  std::optional<ModelUsage> last;
  scan_journal(data_root, session_id, [&](std::string_view line) { model_usage_of_line(line, last); });
  return last;
}

}  // namespace muse_journal
