// The input items of a Codex turn, made out of the content of a user message:
// a plain string, or the content blocks the application also sends to Claude Code.
#pragma once

#include <optional>

#include "json/value.hpp"

namespace wire::codex {

// The turn input for `content`: {"type":"text","text":…} and
// {"type":"localImage","path":…} items in content order. A string gives one text
// item (an empty one included); an array gives an item per usable text or image
// block, the rest skipped. None when nothing usable is left, or for any other
// kind of content: the caller refuses the message then.
std::optional<json::Array> user_input_items(const json::Value& content);

}  // namespace wire::codex
