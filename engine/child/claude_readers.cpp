/*
 * Reads the facts the engine needs out of parsed output records and applies them to the pending
 * prompts, the task records and the shell sets. A reader answers a missing member, or one of the
 * wrong type, with an empty result, so callers need not check a record's shape first. Texts are
 * returned as views into the record and must not outlive it; what is kept longer is copied into
 * strings. For shells, shell_event turns a record into an event that owns its ids, and
 * apply_shell_event later changes the sets with it.
 */
#include <algorithm>

#include "engine/child/claude.hpp"
#include "engine/protocol/claude_records.hpp"
#include "json/members.hpp"

namespace wire::claude {
namespace {

using json::is_true;
using json::member;
using json::object_member;
using json::string_member;

// "response"."response" when that is an object.
const json::Object* inner_response(const json::Value& record) {
  const json::Object* response = object_member(record, "response");
  if (response == nullptr) return nullptr;
  const json::Value* inner = response->if_contains("response");
  return inner == nullptr ? nullptr : inner->if_object();
}

}  // namespace

// ---- Record readers -------------------------------------------------------

bool is_system_init(const json::Value& record) { return protocol::is_system_record(record, "init"); }

std::optional<std::string_view> replay_uuid(const json::Value& record) {
  // A missing "type" is an empty optional, which compares unequal to any text, so such a record
  // leaves here too. The other readers rely on the same comparison.
  if (string_member(record, "type") != "user" || !is_true(record, "isReplay")) return std::nullopt;
  return string_member(record, "uuid");
}

std::optional<std::string_view> sniff_pending_control_request_id(const json::Value& record) {
  if (string_member(record, "type") != "control_request") return std::nullopt;
  const json::Object* request = object_member(record, "request");
  if (request == nullptr || string_member(*request, "subtype") != "can_use_tool") return std::nullopt;
  return string_member(record, "request_id");
}

std::optional<std::string_view> sniff_control_response_id(const json::Value& record) {
  const json::Object* response = object_member(record, "response");
  if (response == nullptr) return std::nullopt;
  return string_member(*response, "request_id");
}

bool control_failed(const json::Value& record) {
  const json::Object* response = object_member(record, "response");
  return response != nullptr && string_member(*response, "subtype") == "error";
}

std::optional<std::string_view> control_error(const json::Value& record) {
  if (!control_failed(record)) return std::nullopt;
  // The dereference relies on the check above: control_failed is true only when "response" is an
  // object.
  return string_member(*object_member(record, "response"), "error");
}

std::optional<std::string_view> bridge_session_id(const json::Value& record) {
  const json::Object* inner = inner_response(record);
  if (inner == nullptr) return std::nullopt;
  return string_member(*inner, "bridge_session_id");
}

std::vector<protocol::ModelChoice> initialize_models(const json::Value& record) {
  std::vector<protocol::ModelChoice> out;
  const json::Object* resp = inner_response(record);
  // Without an inner object the outer one is searched, so "models" placed directly under
  // "response" is found as well.
  if (resp == nullptr) resp = object_member(record, "response");
  if (resp == nullptr) return out;
  const json::Value* models = resp->if_contains("models");
  if (models == nullptr || !models->is_array()) return out;
  constexpr std::string_view kPrefix = "claude-";
  for (const json::Value& entry : models->get_array()) {
    const auto resolved = string_member(entry, "resolvedModel");
    if (!resolved || resolved->size() < kPrefix.size() || !resolved->starts_with(kPrefix)) continue;
    std::string_view family = resolved->substr(kPrefix.size());
    // For "claude-opus-4-1" the rest is "opus-4-1" and the family "opus". Without a further dash
    // find gives npos and the whole rest is kept, so "claude-opus" also yields "opus".
    family = family.substr(0, family.find('-'));
    // An id such as "claude-3-5-sonnet" gives the family "3" and is skipped.
    if (family.empty() || !std::all_of(family.begin(), family.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      continue;
    }
    if (std::any_of(out.begin(), out.end(), [family](const auto& m) { return m.family == family; })) continue;
    out.push_back(protocol::ModelChoice{std::string(family), std::string(*resolved)});
  }
  return out;
}

// ---- Permission prompts ---------------------------------------------------

std::vector<std::string_view> tool_result_ids(const json::Array& content) {
  std::vector<std::string_view> ids;
  for (const json::Value& block : content) {
    if (string_member(block, "type") != "tool_result") continue;
    if (auto id = string_member(block, "tool_use_id")) ids.push_back(*id);
  }
  return ids;
}

std::size_t drop_prompts_for_tools(std::vector<child::PendingRequest>& prompts,
                                   std::span<const std::string_view> tool_ids) {
  return std::erase_if(prompts, [tool_ids](const child::PendingRequest& p) {
    // A prompt without a stored record, or whose request names no tool, cannot be matched by tool
    // and stays. A cancel can still remove it by its request id.
    if (!p.record) return false;
    const json::Object* request = object_member(*p.record, "request");
    const auto tool = request == nullptr ? std::nullopt : string_member(*request, "tool_use_id");
    return tool && std::find(tool_ids.begin(), tool_ids.end(), *tool) != tool_ids.end();
  });
}

std::size_t settle_prompts(std::vector<child::PendingRequest>& prompts, const json::Value& record) {
  const auto type = string_member(record, "type");
  if (type == "user") {
    const json::Object* message = object_member(record, "message");
    const json::Value* content = message == nullptr ? nullptr : message->if_contains("content");
    // A user record whose content is plain text holds no tool results and settles nothing.
    if (content == nullptr || !content->is_array()) return 0;
    const std::vector<std::string_view> ids = tool_result_ids(content->get_array());
    if (ids.empty()) return 0;
    return drop_prompts_for_tools(prompts, ids);
  }
  if (type == "control_cancel_request") {
    const auto id = string_member(record, "request_id");
    if (!id) return 0;
    return std::erase_if(prompts, [id](const child::PendingRequest& p) { return p.request_id == *id; });
  }
  return 0;
}

// ---- Tasks and workflows --------------------------------------------------

std::optional<std::string_view> task_or_tool_id(const json::Value& record) {
  // With a "task_id" of 5 and a "tool_use_id" of "t" the result is none, not "t": the fallback is
  // only for an absent member.
  if (member(record, "task_id") != nullptr) return string_member(record, "task_id");
  return string_member(record, "tool_use_id");
}

bool is_hidden_task(const json::Value& record) {
  return is_true(record, "ambient") || is_true(record, "skip_transcript");
}

std::optional<std::string_view> task_started_id(const json::Value& record) {
  if (!protocol::is_system_record(record, "task_started") || is_hidden_task(record)) return std::nullopt;
  return task_or_tool_id(record);
}

std::optional<std::string_view> task_finished_id(const json::Value& record) {
  if (!protocol::is_system_record(record, "task_updated")) return std::nullopt;
  const json::Object* patch = object_member(record, "patch");
  const auto status = patch == nullptr ? std::nullopt : string_member(*patch, "status");
  // Any status text outside these three ends the task, even an unfamiliar one. A patch without a
  // status says nothing about the end and gives none.
  if (!status || *status == "queued" || *status == "running" || *status == "pending") return std::nullopt;
  return string_member(record, "task_id");
}

std::vector<std::string_view> listed_task_ids(const json::Array& tasks) { return protocol::listed_task_ids(tasks); }

bool is_background_shell(const json::Value& task) {
  return string_member(task, "task_type") == "local_bash" && !is_hidden_task(task);
}

std::vector<std::string> shell_task_ids(const json::Array& tasks) {
  std::vector<std::string> ids;
  for (const json::Value& task : tasks) {
    if (!is_background_shell(task)) continue;
    if (auto id = string_member(task, "task_id")) ids.emplace_back(*id);
  }
  return ids;
}

std::optional<ShellEvent> shell_event(const json::Value& record) {
  if (protocol::is_system_record(record, "task_started")) {
    if (!is_background_shell(record)) return std::nullopt;
    const auto id = task_or_tool_id(record);
    if (!id) return std::nullopt;
    return ShellStarted{std::string(*id), is_true(record, "owned_by_subagent")};
  }
  if (protocol::is_system_record(record, "task_notification")) {
    // The task type is not checked here, so the id may belong to a task that is not a shell.
    // apply_shell_event only erases by id, and erasing an absent id changes nothing.
    const auto id = task_or_tool_id(record);
    if (!id) return std::nullopt;
    return ShellNotification{std::string(*id)};
  }
  if (protocol::is_system_record(record, "background_tasks_changed")) {
    const json::Value* tasks = member(record, "tasks");
    // A missing or malformed "tasks" becomes an empty list rather than no event, and applying that
    // empties both shell sets.
    return ShellList{tasks != nullptr && tasks->is_array() ? shell_task_ids(tasks->get_array())
                                                           : std::vector<std::string>{}};
  }
  return std::nullopt;
}

// Keeps the start record and start time of each task until a list omits it or a record ends it.
// The checks run in a fixed order, and at most one of them changes the records.
void apply_task_record(child::TaskRecords& records, const child::RecordPtr& record, std::uint64_t now_ms) {
  const json::Value& r = *record;
  if (auto listed = protocol::background_tasks(r)) {
    // A list only removes entries. With a and b stored and b and c listed, b remains; c is not
    // added, since entries come from start records alone.
    std::erase_if(records.by_id, [&listed](const auto& entry) {
      return std::find(listed->begin(), listed->end(), entry.first) == listed->end();
    });
    records.latest_list = record;
    return;
  }
  // Must stay ahead of the next check, which would store any visible task_started record that has
  // an id.
  if (protocol::workflow_task_started_id(r)) return;
  if (auto started = task_started_id(r)) {
    // A second start with the same id replaces both the record and the time.
    records.by_id.insert_or_assign(std::string(*started), child::TaskRecord{record, now_ms});
    return;
  }
  auto ended = protocol::task_notification_id(r);
  if (!ended) ended = task_finished_id(r);
  if (ended) {
    // The end of a task that was never stored, or is already gone, is ignored.
    if (auto it = records.by_id.find(std::string(*ended)); it != records.by_id.end()) records.by_id.erase(it);
  }
}

}  // namespace wire::claude

namespace child {

void apply_shell_event(TaskSets& sets, const wire::claude::ShellEvent& event) {
  std::visit(
      [&sets](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wire::claude::ShellStarted>) {
          // A subagent's shell goes into both sets. All three branches keep `subagent` within
          // `live`, provided it was so before.
          if (e.owned_by_subagent) sets.subagent.insert(e.id);
          sets.live.insert(e.id);
        } else if constexpr (std::is_same_v<T, wire::claude::ShellNotification>) {
          sets.live.erase(e.id);
          sets.subagent.erase(e.id);
        } else {
          // `live` has to be replaced first, because the next line filters against the new set.
          // With live {a, b}, subagent {a} and the list [b, c], live becomes {b, c} and subagent
          // becomes empty.
          sets.live = std::set<std::string>(e.ids.begin(), e.ids.end());
          std::erase_if(sets.subagent, [&sets](const std::string& id) { return !sets.live.contains(id); });
        }
      },
      event);
}

}  // namespace child
