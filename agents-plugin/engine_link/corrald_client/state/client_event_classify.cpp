// The event payload classifiers.
#include "agents-plugin/engine_link/corrald_client/state/event_classify.hpp"

namespace corrald_client {

namespace {

// A null result covers both a value that is not an object and a missing key, so lookups can be
// chained without checking the shape first.
const json::Value* classify_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(key);
}

bool classify_is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

}  // namespace

// The returned view points into the payload and is valid only while the payload lives unchanged.
std::optional<std::string_view> event_task_id(const json::Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const json::Value* v = payload.as_object().if_contains("task_id");
  // The fallback depends on the key being absent, not on its type: a null or numeric task_id still
  // ends in no id.
  if (!v) v = payload.as_object().if_contains("tool_use_id");
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

bool event_is_ambient(const json::Value& payload) {
  return classify_is_true(classify_member(payload, "ambient")) ||
         classify_is_true(classify_member(payload, "skip_transcript"));
}

bool event_is_local_bash(const json::Value& payload) {
  const json::Value* v = classify_member(payload, "task_type");
  return v && v->is_string() && v->as_string() == "local_bash";
}

bool event_is_tool_result(const json::Value& payload) {
  const json::Value* message = classify_member(payload, "message");
  if (!message) return false;
  const json::Value* content = classify_member(*message, "content");
  if (!content || !content->is_array()) return false;
  for (const json::Value& item : content->as_array()) {
    // An item that is not an object yields null here and is passed over, so mixed arrays are fine.
    const json::Value* type = classify_member(item, "type");
    if (type && type->is_string() && type->as_string() == "tool_result") return true;
  }
  return false;
}

// Ids keep their order in the array and repeats are kept. The views point into content, so the
// caller must hold it as long as the ids.
std::vector<std::string_view> tool_result_ids(const json::Array& content) {
  std::vector<std::string_view> ids;
  for (const json::Value& item : content) {
    const json::Value* type = classify_member(item, "type");
    if (!type || !type->is_string() || type->as_string() != "tool_result") continue;
    const json::Value* id = classify_member(item, "tool_use_id");
    // A result without a string id is left out silently, so the list can be shorter than the
    // number of results.
    if (id && id->is_string()) ids.emplace_back(id->as_string());
  }
  return ids;
}

}  // namespace corrald_client
