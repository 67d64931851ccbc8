// The Claude Code provider state a child handle keeps: the remote-control
// bridge with the turn-live flag, the permission prompts awaiting an answer,
// the task and workflow trackers and the last replayed user record. Each lives
// in its own slot of the handle (handle.hpp) behind its own mutex.
//
// Records kept here are the immutable parsed records the stdout pump shares
// with the subscribers; holding one costs a reference, not a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "json/value.hpp"

namespace child {

using RecordPtr = std::shared_ptr<const json::Value>;

// A remote-control step of the bridge's re-mint.
enum class BridgeStep { Off, On };

// The remote-control bridge state (behind the `stream_ctl` lock, which is taken
// before `turn`).
struct StreamCtl {
  // The bridge request whose answer is awaited: the step and its request id.
  std::optional<std::pair<BridgeStep, std::string>> in_flight{};
  // The id of the rename that asked for a re-mint not yet started.
  std::optional<std::string> pending_remint{};
  // Ids of rename and bridge requests sent by the bridge and not answered yet.
  std::set<std::string, std::less<>> own_ids{};
  // The session is bridged to the remote-control service.
  bool bridged = false;
  // A turn is running: set when a user line is queued or a turn starts by
  // itself, cleared when the turn ends.
  bool turn_live = false;
};

// One provider request awaiting the application's answer (a Claude Code
// permission prompt, or a forwarded Codex or Muse server request).
struct PendingRequest {
  std::string request_id{};
  RecordPtr record{};  // the whole request record as the provider wrote it
};

// The running local workflow of a Claude Code child.
struct Workflow {
  std::string task_id{};
  RecordPtr started{};   // its task_started record
  RecordPtr progress{};  // its latest task_progress record; null until the first
  std::uint64_t started_ms = 0;
};

struct TaskRecord {
  RecordPtr record{};  // the task_started record
  std::uint64_t recorded_ms = 0;
};

// The open tasks' records for the subscribe replay.
struct TaskRecords {
  std::map<std::string, TaskRecord> by_id{};
  RecordPtr latest_list{};  // the latest background_tasks_changed record; null until one came
};

// The live background shells, and those of them a sub-agent owns.
struct TaskSets {
  std::set<std::string> live{};
  std::set<std::string> subagent{};
};

// The last replayed user record and the label of the connection that sent it.
struct LastUser {
  RecordPtr record{};
  std::optional<std::string> sender{};  // none when the uuid was not one the engine wrote
};

// An MCP request of the application awaiting the provider's answer (the key of
// the `mcp_requests` map is its request id).
struct McpRequest {};

}  // namespace child
