/*
 * Walks a settings document key by key and edits the object that holds the last key. Setting
 * builds the objects it needs on the way, while removal gives up at the first gap and leaves the
 * document as it was.
 */
#include "agents-plugin/providers/claude/claude_config/document.hpp"

#include <utility>

namespace claude_config {

void set_at_path(json::Value& root, std::span<const std::string> path, json::Value value) {
  if (path.empty()) return;
  if (root.is_null()) root.emplace_object();
  if (!root.is_object()) return;
  json::Object* here = &root.get_object();
  for (const std::string& key : path.first(path.size() - 1)) {
    // A missing key is inserted here as null, which the next line then turns into an object.
    json::Value& next = (*here)[key];
    if (!next.is_object()) next.emplace_object();
    here = &next.get_object();
  }
  (*here)[path.back()] = std::move(value);
}

bool remove_at_path(json::Value& root, std::span<const std::string> path) {
  if (path.empty()) return false;
  json::Value* here = &root;
  for (const std::string& key : path.first(path.size() - 1)) {
    if (!here->is_object()) return false;
    json::Value* next = here->get_object().if_contains(key);
    if (!next) return false;
    here = next;
  }
  if (!here->is_object()) return false;
  json::Object& object = here->get_object();
  const auto it = object.find(path.back());
  if (it == object.end()) return false;
  // A plain erase would move the last member into the gap and change the order.
  object.stable_erase(it);
  return true;
}

}  // namespace claude_config
