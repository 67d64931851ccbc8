// Helpers of the provider line targets: a line read as the seam's full read
// does, and the check that a line the engine builds out of received values
// is one JSON object again.
#pragma once

#include <optional>
#include <string_view>

#include "fuzz/check.hpp"
#include "json/parse_value.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace fuzz {

// The line as the drivers get it: one JSON object by the system's strict
// rules, or none.
inline std::optional<json::Value> read_object_line(std::string_view line) {
  auto value = json::parse_value(line);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The member `key` of an object, or null when absent.
inline const json::Value* member_of(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// A line or value the engine writes: it must read back as one JSON object.
inline json::Value object_line(const char* what, std::string_view line) {
  auto value = read_object_line(line);
  if (!value) fault(what, line);
  return std::move(*value);
}

inline void readable_value(const char* what, const json::Value& v) { (void)object_line(what, json::compact(v)); }

}  // namespace fuzz
