// What the Claude Code executable itself says about its settings: the entries
// of its settings table ({id:"key",label:...,value:s.path??default}) found by
// scanning the file's bytes, for the keys its `/config` listing printed.
//
// The scan reads the file once, in 8 MiB blocks, into a buffer that keeps
// only the unfinished tail of the block before, so memory stays near 8 MiB
// whatever the executable's size. Pure apart from reading the descriptor; any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace claude_config_schema {

// One read of the executable.
inline constexpr std::size_t kScanBlock = 8u << 20;
// The bytes from an entry's start that its fields are looked for in.
inline constexpr std::size_t kEntrySpan = 605;

// What the scan learns of one key; each field absent when not found.
struct Row {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> storage;  // the path of JSON keys in the settings document
  std::optional<std::string> default_value;

  bool operator==(const Row&) const = default;
};

using Rows = std::map<std::string, Row, std::less<>>;

// The text of the double-quoted literal `text` starts with: its closing quote
// within 120 characters of the opening one, no backslash in it, valid UTF-8
// without control characters (U+0000..U+001F, U+007F..U+009F). None
// otherwise.
std::optional<std::string> js_string_literal(std::string_view text);

// Scans the file open at `fd` from its current offset to its end, in reads
// of `block` bytes, for the table entries of the keys in `wanted`. A key
// found twice keeps each field's first value; later entries only fill what is
// still absent. A read error ends the scan with what was found so far.
// `block` is a parameter for tests only.
Rows collect_rows(int fd, std::span<const std::string> wanted, std::size_t block = kScanBlock);

}  // namespace claude_config_schema
