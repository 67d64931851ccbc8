// The transcript line scanner of the history index: folds one Claude Code
// transcript line into the FileEntry being built, and the line timestamp form
// the index reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/history/index.hpp"

namespace history {

// Longest prompt kept, in bytes (cut at a UTF-8 character boundary).
inline constexpr std::size_t kPromptCap = 2'048;

// Applies one line (without its line feed) to `entry`: the first non-empty
// "cwd", the last non-empty "gitBranch", the line's "timestamp" into first
// and last activity, then by "type" the AI title, the custom title or a user
// prompt. A line that is not a JSON object changes nothing. Never fails.
void scan_line(FileEntry& entry, std::string_view line);

// A line timestamp (YYYY-MM-DD[Tt ]HH:MM:SS[.fff...][Z|z|+HH?MM|-HH?MM]) as
// milliseconds since the epoch; none when it does not have that form.
std::optional<std::int64_t> parse_line_timestamp(std::string_view text);

// `text` cut to at most `cap` bytes at the last UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t cap);

}  // namespace history
