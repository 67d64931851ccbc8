// The Claude Code provider state a child handle keeps. (Placeholder types; the
// Claude record handling fills them in.)
#pragma once

#include <set>
#include <string>

#include "json/value.hpp"

namespace child {

// The remote-control bridge state, with the turn-live flag.
struct StreamCtl {
  bool turn_live = false;
};
// One provider request awaiting the application's answer (a permission prompt).
struct PendingRequest {
  std::string request_id{};
  json::Value record{};
};
struct Workflow {
  std::string task_id{};
  bool running = false;
};
struct TaskRecords {};
struct TaskSets {
  std::set<std::string> live{};
  std::set<std::string> subagent{};
};
struct LastUser {
  json::Value record{};
  std::string sender{};
};
struct McpRequest {};

}  // namespace child
