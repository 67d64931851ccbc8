// The configuration keys of Claude Code that the application offers its web
// interface, as the schema probe reports them and the cache file
// "claude-config-schema.json" keeps them: the key record, the reader of the
// cached list and the cache document in both directions.
//
// The reader takes the value as read (json/buffered.hpp), so a member given
// twice in one key is seen and refused; members it does not know are skipped
// at any depth. Any failure fails the whole list; the caller probes afresh.
// Pure functions over values the caller owns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/buffered.hpp"
#include "json/failure.hpp"

namespace claude_config_schema {

// The cache file's name, in the application's configuration directory.
inline constexpr std::string_view kCacheFile = "claude-config-schema.json";

// One configuration key. An absent list and an empty one are different
// values: the first is written as null, the second as [].
struct SchemaKey {
  std::string key;
  std::optional<std::vector<std::string>> options;  // the values the key accepts, in order
  std::optional<std::string> label;                  // display label
  std::optional<std::vector<std::string>> storage;  // storage names the probe reported
  std::optional<std::string> default_value;          // "default", as text

  bool operator==(const SchemaKey&) const = default;
};

// The cache document: "fingerprint" and "keys".
struct SchemaCache {
  std::string fingerprint;
  std::vector<SchemaKey> keys;

  bool operator==(const SchemaCache&) const = default;
};

// The cache's member "keys": an array of keys, kept in order, duplicates of
// one "key" included. An element is an object ("key" required; "options" and
// "storage" null or an array of strings; "label" and "default" a string or
// null) or the array of its values in declared order, of which the first two
// must be given.
json::Result<std::vector<SchemaKey>> read_schema_keys(const json::Buffered& keys);

// The cache file's text: one JSON object with a string "fingerprint" and the
// "keys" above, nothing but white space after it. Failures of the text carry
// its line.
json::Result<SchemaCache> read_cache(std::string_view text);

// The cache file's text: pretty-printed with two-space indentation,
// "fingerprint" first, then "keys" with each key's five members in declared
// order and absent values as null; no newline at the end. Text that is not
// valid UTF-8 is written with U+FFFD in place of each invalid sequence, so the
// file always reads back.
std::string write_cache(const SchemaCache& cache);

}  // namespace claude_config_schema
