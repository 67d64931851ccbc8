// Field lookups on journal records as read (json::Buffered), shared by the
// journal readers of this folder. Not for use elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/buffered.hpp"

namespace muse_journal::fields {

// The last member named `key` of an object (a repeated key counts by its
// last value); null for a missing key or a value that is not an object.
inline const json::Buffered* find_member(const json::Buffered& value, std::string_view key) {
  if (value.kind() != json::Kind::object) return nullptr;
  const json::Buffered* found = nullptr;
  for (const json::Member& m : value.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

inline const json::Buffered* find_object(const json::Buffered& value, std::string_view key) {
  const json::Buffered* m = find_member(value, key);
  return m != nullptr && m->kind() == json::Kind::object ? m : nullptr;
}

inline std::optional<std::string_view> find_string(const json::Buffered& value, std::string_view key) {
  const json::Buffered* m = find_member(value, key);
  if (m == nullptr || m->kind() != json::Kind::string) return std::nullopt;
  return m->as_string();
}

// A non-negative integer member; none for any other kind (a fraction, a
// negative number or an integer beyond 64 bits included).
inline std::optional<std::uint64_t> find_count(const json::Buffered& value, std::string_view key) {
  const json::Buffered* m = find_member(value, key);
  if (m == nullptr || m->kind() != json::Kind::uint) return std::nullopt;
  return m->as_uint();
}

inline bool contains(std::string_view line, std::string_view marker) {
  return line.find(marker) != std::string_view::npos;
}

// Whether the text is empty once white space (ASCII and Unicode White_Space:
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) is trimmed. Bytes that are not white space, invalid ones included,
// make it not blank.
inline bool blank(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = byte(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      i += 1;
    } else if (c == 0xc2 && i + 1 < text.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xa0)) {
      i += 2;
    } else if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && i + 2 < text.size()) {
      const unsigned cp = (c & 0x0fu) << 12 | (byte(i + 1) & 0x3fu) << 6 | (byte(i + 2) & 0x3fu);
      const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
                         cp == 0x202f || cp == 0x205f || cp == 0x3000;
      if (!space || (byte(i + 1) & 0xc0) != 0x80 || (byte(i + 2) & 0xc0) != 0x80) return false;
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// payload.event of a "runtime.session" record, with payload; null when the
// record is not one or either is not an object.
struct SessionEvent {
  const json::Buffered* payload = nullptr;
  const json::Buffered* event = nullptr;
};
inline SessionEvent session_event(const json::Buffered& record) {
  if (find_string(record, "payload_type") != std::optional<std::string_view>("runtime.session")) return {};
  const json::Buffered* payload = find_object(record, "payload");
  if (payload == nullptr) return {};
  const json::Buffered* event = find_object(*payload, "event");
  if (event == nullptr) return {};
  return {payload, event};
}

}  // namespace muse_journal::fields
