// One strict read of a whole text into an owned value: none when the text is
// not exactly one JSON value under the reader's rules.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace json {

inline std::optional<Value> parse_value(std::string_view text) {
  Arena arena;
  auto buffered = read_document(text, arena);
  if (!buffered) return std::nullopt;
  auto value = to_value(*buffered);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace json
