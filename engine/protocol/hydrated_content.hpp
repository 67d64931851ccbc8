// A hydrated record's content as the application's value trees hold it, for
// the tests and the fuzz target that compare the fast reading of a frame with
// the full reader's.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "engine/protocol/server_msg.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace hydrated_testing {

// The record's content, compact; none when a raw record is not one JSON value.
inline std::optional<std::string> content_of(const protocol::HydratedRecord& r) {
  if (const auto* v = std::get_if<json::Value>(&r)) return json::compact(*v);
  json::Arena arena;
  const std::string& text = std::get<protocol::RawRecord>(r).text;
  json::Reader reader(text, arena);
  json::Value value;
  if (!reader.read_value_into(value, 0)) return std::nullopt;
  reader.skip_ws();
  if (!reader.at_end()) return std::nullopt;
  return json::compact(value);
}

}  // namespace hydrated_testing
