// Changes at a path of object keys inside a settings document, keeping the
// order of every other member (a new key goes to the end of its object).
#pragma once

#include <span>
#include <string>

#include "json/value.hpp"

namespace claude_config {

// Sets `value` at `path` below `root`; an empty path does nothing. Each key
// but the last descends into its object, which is created (replacing any
// value that is not an object) when needed; the last key's old value is
// replaced where it stands, or the key is appended. A null root becomes an
// empty object first; any other root that is not an object is left as it is
// (callers hand in documents they have checked to be objects).
void set_at_path(json::Value& root, std::span<const std::string> path, json::Value value);

// Takes the last key of `path` out of its object, the other members keeping
// their order; nothing when the path is empty, a key on the way is missing
// or a value on the way is not an object. True when a key was removed.
bool remove_at_path(json::Value& root, std::span<const std::string> path);

}  // namespace claude_config
