// The task ids the engine client takes from the "tasks" array of a Claude Code
// record with "type" "system" and "subtype" "background_tasks_changed": the
// tasks the list names, and the background shell tasks among them. The caller
// decides what an absent or non-array "tasks" means.
//
// Neither fails: elements that are not objects, or whose "task_id" is not a
// string, are passed over. Pure functions over values the caller owns.
#pragma once

#include <set>
#include <string>

#include "json/value.hpp"

namespace claude_tasks {

// The "task_id" string of every object element.
std::set<std::string> listed_task_ids(const json::Array& tasks);

// The "task_id" string of every object element whose "task_type" is exactly
// "local_bash" and whose "ambient" and "skip_transcript" are not the boolean
// true: the agent's running background shell tasks.
std::set<std::string> running_shell_task_ids(const json::Array& tasks);

}  // namespace claude_tasks
