// Rows of Claude Code's settings schema as its probe prints them: an indented
// "key = a | b | c" line lists the values a key accepts, "key = <text>"
// marks a free-form one. Pure over the probe's output.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "agents-plugin/providers/claude/claude_config_schema/schema_keys.hpp"

namespace claude_config_schema {

// The next row of `output`: lines that begin with a space or a tab, trimmed,
// a key before the first "=" that starts with an ASCII letter and holds only
// letters, digits, "." and "_"; after it "<...>" (free-form: no options) or
// values split at "|", trimmed, empty ones dropped (none left: no row).
// Other lines are passed over; `output` is left after the row's line.
std::optional<SchemaKey> parse_row(std::string_view& output);

// Every row of `output`, in the order of its lines.
std::vector<SchemaKey> parse_probe_output(std::string_view output);

}  // namespace claude_config_schema
