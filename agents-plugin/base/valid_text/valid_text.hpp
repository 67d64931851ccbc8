// Writing compact JSON from text that may hold invalid UTF-8 (a std::string
// holds any bytes): every invalid sequence is written as U+FFFD, so nothing
// the application writes for its web interface or into its files is ever
// invalid UTF-8.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"

namespace ui_state {

using TextWriter = json::Writer<json::StringSink>;

// `text` as valid UTF-8: unchanged when it is, else each maximal invalid
// subpart replaced by U+FFFD.
std::string valid_text(std::string_view text);

// A string value, repaired.
void write_text(TextWriter& w, std::string_view text);

// The key of an object member, as a view.
std::string_view member_key(const json::Object::value_type& member);

// A whole value tree with its strings and keys repaired (write_members for
// each object).
void write_value(TextWriter& w, const json::Value& v);

// Writes the members of one object from a range of entries, `key_of(entry)`
// giving an entry's key and `value_of(entry)` writing its value. An entry
// whose key is one of `reserved` (the record's own members, written apart) is
// left out. A key that is not valid UTF-8 is written repaired, after the valid
// ones, unless the repaired text is already taken: then the entry is left out,
// so the object never holds a key twice.
template <class Range, class KeyOf, class ValueOf>
void write_members(TextWriter& w, const Range& range, KeyOf key_of, ValueOf value_of,
                   std::initializer_list<std::string_view> reserved = {}) {
  auto is_reserved = [&reserved](std::string_view k) {
    for (const std::string_view r : reserved)
      if (r == k) return true;
    return false;
  };
  bool repairs = false;
  for (const auto& entry : range) {
    const std::string_view k = key_of(entry);
    if (!kit::valid_utf8(k)) {
      repairs = true;
    } else if (!is_reserved(k)) {
      w.key(k);
      value_of(entry);
    }
  }
  if (!repairs) return;
  std::set<std::string, std::less<>> taken(reserved.begin(), reserved.end());
  for (const auto& entry : range) {
    const std::string_view k = key_of(entry);
    if (kit::valid_utf8(k)) taken.emplace(k);
  }
  for (const auto& entry : range) {
    const std::string_view k = key_of(entry);
    if (kit::valid_utf8(k)) continue;
    auto [at, fresh] = taken.insert(kit::lossy_utf8(k));
    if (!fresh) continue;
    w.key(*at);
    value_of(entry);
  }
}

}  // namespace ui_state
