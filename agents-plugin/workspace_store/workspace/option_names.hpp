// The closed sets behind an agent record's Claude Code model, effort and
// permission-mode texts. The record keeps the text as given; these
// conversions are how the launch line, the harness and session control act
// on it. Every conversion is total and exact: no trimming, no case folding,
// no aliases; any other text (the empty one included) is `Unknown`.
//
// Pure functions; no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace workspace {

enum class ClaudeModel : std::uint8_t { Opus, Sonnet, Fable, Unknown };

enum class ClaudeEffort : std::uint8_t { Default, Low, Medium, High, XHigh, Max, Unknown };

enum class PermissionMode : std::uint8_t { Auto, Default, AcceptEdits, Plan, BypassPermissions, Unknown };

// "opus" / "sonnet" / "fable"; anything else is Unknown ("default" too).
ClaudeModel claude_model_from(std::string_view text);
// "default", "low", "medium", "high", "xhigh", "max".
ClaudeEffort claude_effort_from(std::string_view text);
// "auto", "default", "acceptEdits", "plan", "bypassPermissions".
PermissionMode permission_mode_from(std::string_view text);

// The alias passed to Claude Code with "--model"; none for Unknown.
std::optional<std::string_view> alias(ClaudeModel model);
// The accepted text of a value; none for Unknown.
std::optional<std::string_view> name(ClaudeEffort effort);
std::optional<std::string_view> name(PermissionMode mode);

// Low, Medium, High, XHigh or Max: an effort Claude Code is told by name.
bool is_explicit(ClaudeEffort effort);

// JSON readers of the same names: a string, or an object with one member (the
// name) whose value is null. A name outside the table reads as Unknown; a
// value of another shape fails with the record readers' texts ("invalid type:
// <found>, expected string or map", ...).
std::expected<ClaudeEffort, std::string> claude_effort_from_value(const json::Value& v);
std::expected<PermissionMode, std::string> permission_mode_from_value(const json::Value& v);

}  // namespace workspace
