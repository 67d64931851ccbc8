// Reading members of JSON values the way provider records are read: a member
// whose value has the wrong kind counts as absent, and a value that is not an
// object has no members.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace json {

inline const Value* member(const Value& v, std::string_view key) {
  const Object* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

inline const Object* object_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m == nullptr ? nullptr : m->if_object();
}

inline std::optional<std::string_view> string_member(const Object& o, std::string_view key) {
  const Value* m = o.if_contains(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  const String& s = m->get_string();
  return std::string_view(s.data(), s.size());
}

inline std::optional<std::string_view> string_member(const Value& v, std::string_view key) {
  const Object* o = v.if_object();
  return o == nullptr ? std::nullopt : string_member(*o, key);
}

// The member is the boolean true.
inline bool is_true(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m != nullptr && m->is_bool() && m->get_bool();
}

// A non-negative integer member (signed or unsigned in the document).
inline std::optional<std::uint64_t> count_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_uint64()) return m->get_uint64();
  if (m->is_int64() && m->get_int64() >= 0) return static_cast<std::uint64_t>(m->get_int64());
  return std::nullopt;
}

}  // namespace json
