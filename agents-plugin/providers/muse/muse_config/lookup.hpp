// The values of dotted keys in a Muse settings document, as the page's
// settings view asks for them. Pure; no file work.
#pragma once

#include <string>
#include <vector>

#include "json/value.hpp"

namespace muse_config {

// One key found: the key as asked, a copy of its value, where it came from.
struct LookupEntry {
  std::string key;
  json::Value value;
  std::string source;  // "user"
  friend bool operator==(const LookupEntry&, const LookupEntry&) = default;
};

// For each key in order: its parts (split at ".") looked up one after the
// other from the document's top-level object down through objects. A
// missing part, a part looked up in something that is not an object, or a
// final null skips the key.
std::vector<LookupEntry> lookup_keys(const std::vector<std::string>& keys, const json::Value& document);

}  // namespace muse_config
