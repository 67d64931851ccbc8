// Classifiers of the provider records an engine `event` frame carries. Each
// takes the payload as it stands and never fails: a value of another shape
// simply does not match.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace corrald_client {

// "task_id", or only when that key is absent "tool_use_id"; the value when
// it is a string ({"task_id": 7, "tool_use_id": "t1"} gives nothing).
std::optional<std::string_view> event_task_id(const json::Value& payload);
// "ambient" or "skip_transcript" is the boolean true: not shown in the transcript.
bool event_is_ambient(const json::Value& payload);
// "task_type" is exactly "local_bash": a background shell task.
bool event_is_local_bash(const json::Value& payload);
// "message"."content" is an array holding an object whose "type" is "tool_result".
bool event_is_tool_result(const json::Value& payload);
// The string "tool_use_id" of every "tool_result" object of `content`, in
// order; views into `content`.
std::vector<std::string_view> tool_result_ids(const json::Array& content);

}  // namespace corrald_client
