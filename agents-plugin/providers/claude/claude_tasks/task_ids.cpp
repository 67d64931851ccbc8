/*
 * Gathers task ids from the list in one pass per call; the result is a set, so repeated ids merge
 * and list order is lost.
 */
#include "agents-plugin/providers/claude/claude_tasks/task_ids.hpp"

#include "json/members.hpp"

namespace claude_tasks {

std::set<std::string> listed_task_ids(const json::Array& tasks) {
  std::set<std::string> ids;
  for (const json::Value& task : tasks) {
    if (auto id = json::string_member(task, "task_id")) ids.emplace(*id);
  }
  return ids;
}

std::set<std::string> running_shell_task_ids(const json::Array& tasks) {
  std::set<std::string> ids;
  for (const json::Value& task : tasks) {
    // A missing or non-string type also compares unequal, so such a task is skipped.
    if (json::string_member(task, "task_type") != "local_bash") continue;
    if (json::is_true(task, "ambient") || json::is_true(task, "skip_transcript")) continue;
    if (auto id = json::string_member(task, "task_id")) ids.emplace(*id);
  }
  return ids;
}

}  // namespace claude_tasks
