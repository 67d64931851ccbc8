// Claude Code's stream-json output, a record a line, through every reader
// the record handling applies to a record, with the state those readers keep
// across records of one child (pending permission prompts and what settles
// them, task records, background shells, the MCP status summary); and the
// user line the engine writes out of a user record's content reads back as
// one JSON object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/child/claude.hpp"
#include "engine/child/claude_state.hpp"
#include "engine/protocol/claude_records.hpp"
#include "fuzz/provider_json.hpp"

namespace {

using fuzz::member_of;
using fuzz::object_line;
using fuzz::readable_value;

// State carried from one record to the next within a single fuzz input. Each run builds its own,
// so an input replays the same way whatever ran before it.
struct ChildRecords {
  std::vector<child::PendingRequest> prompts;
  child::TaskRecords tasks;
  child::TaskSets shells;
  // A made-up clock rather than the system's, so that a finding can be reproduced: the first
  // record is applied at 1700000000000, the second at 1700000000001.
  std::uint64_t now_ms = 1'700'000'000'000;
};

// The results are dropped on purpose: these calls keep nothing between records, and what is tested
// is that they get through whatever shape the record has.
void readers(const json::Value& record) {
  (void)wire::claude::is_system_init(record);
  (void)wire::claude::replay_uuid(record);
  (void)wire::claude::sniff_control_response_id(record);
  (void)wire::claude::control_error(record);
  (void)wire::claude::control_failed(record);
  (void)wire::claude::bridge_session_id(record);
  (void)wire::claude::initialize_models(record);
  (void)wire::claude::task_or_tool_id(record);
  (void)wire::claude::is_hidden_task(record);
  (void)wire::claude::task_started_id(record);
  (void)wire::claude::task_finished_id(record);
  (void)wire::claude::is_background_shell(record);
  (void)protocol::task_notification_id(record);
  (void)protocol::workflow_task_started_id(record);
  (void)protocol::workflow_progress_id(record);
  (void)protocol::background_tasks(record);
  // The two list readers take an array, so a "tasks" member of another type must not reach
  // as_array().
  if (const json::Value* tasks = member_of(record, "tasks"); tasks && tasks->is_array()) {
    (void)wire::claude::listed_task_ids(tasks->as_array());
    (void)wire::claude::shell_task_ids(tasks->as_array());
  }
  if (const json::Value* response = member_of(record, "response"))
    readable_value("an MCP status summary is no JSON object", protocol::mcp_status_record(*response));
}

void user_line(const json::Value& record) {
  const json::Value* message = member_of(record, "message");
  const json::Value* content = message ? member_of(*message, "content") : nullptr;
  if (content == nullptr) return;
  if (content->is_array()) (void)wire::claude::tool_result_ids(content->as_array());
  // A record without a replay uuid still gets its line built, under the fixed id "u-1".
  const std::string uuid(wire::claude::replay_uuid(record).value_or("u-1"));
  (void)object_line("a user line is no JSON object", wire::claude::user_line(*content, uuid));
}

// The prompt is stored before settling runs, so settle_prompts sees the current record's own
// prompt among the pending ones.
void stateful(ChildRecords& child, const std::shared_ptr<const json::Value>& record) {
  if (const auto id = wire::claude::sniff_pending_control_request_id(*record))
    child.prompts.push_back({std::string(*id), record});
  (void)wire::claude::settle_prompts(child.prompts, *record);
  if (const auto event = wire::claude::shell_event(*record)) child::apply_shell_event(child.shells, *event);
  wire::claude::apply_task_record(child.tasks, record, child.now_ms++);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text_of(data, size);
  ChildRecords child;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    // Without a newline lf is npos, so the line above took all that was left and the loop ends
    // here. "A\nB" gives "A" then "B"; "A\n" gives just "A", with no empty line after it.
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    auto value = fuzz::read_object_line(line);
    if (!value) continue;
    // Shared ownership lets a pending prompt keep its record after this iteration ends.
    const auto record = std::make_shared<const json::Value>(std::move(*value));
    readers(*record);
    user_line(*record);
    stateful(child, record);
  }
  return 0;
}
