/*
 * Turns the content of a user message into the items of a turn. A string becomes one text item; an
 * array is walked in order, each block going to text_item, or through image_path to image_item,
 * and blocks that yield nothing are passed over.
 */
#include "engine/wire/codex_input.hpp"

#include <string_view>

#include "json/members.hpp"

namespace wire::codex {
namespace {

json::Value text_item(std::string_view text) {
  json::Object o;
  o["type"] = "text";
  o["text"] = text;
  return json::Value(std::move(o));
}

json::Value image_item(std::string_view path) {
  json::Object o;
  o["type"] = "localImage";
  o["path"] = path;
  return json::Value(std::move(o));
}

// The block's own "path", else its source's "path", else its source's "url".
std::optional<std::string_view> image_path(const json::Object& block) {
  // A "path" that is not a string counts as absent, so {"path":5} falls through to the source.
  if (const auto path = json::string_member(block, "path")) return path;
  const json::Value* source = block.if_contains("source");
  if (source == nullptr) return std::nullopt;
  if (const auto path = json::string_member(*source, "path")) return path;
  return json::string_member(*source, "url");
}

}  // namespace

std::optional<json::Array> user_input_items(const json::Value& content) {
  if (content.is_string()) {
    json::Array items;
    const json::String& s = content.get_string();
    items.push_back(text_item(std::string_view(s.data(), s.size())));
    return items;
  }
  if (!content.is_array()) return std::nullopt;
  json::Array items;
  for (const json::Value& element : content.get_array()) {
    const json::Object* block = element.if_object();
    if (block == nullptr) continue;
    const auto type = json::string_member(*block, "type");
    // The type is compared with its letter case, and a missing or non-string one equals none of
    // these names.
    if (type == "text") {
      if (const auto text = json::string_member(*block, "text")) items.push_back(text_item(*text));
    } else if (type == "image" || type == "localImage") {
      if (const auto path = image_path(*block)) items.push_back(image_item(*path));
    }
  }
  // Concerns arrays only; an empty string has already returned its one item.
  if (items.empty()) return std::nullopt;
  return items;
}

}  // namespace wire::codex
