// The hooks settings document.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "json/writer.hpp"

namespace claude_hooks {

namespace {

// An empty optional and an empty matcher give different documents: std::nullopt leaves the
// "matcher" key out of the group, while "" writes it with an empty string.
struct HookRow {
  std::string_view event;
  std::optional<std::string_view> matcher;  // the empty text is a matcher too
  std::string_view word;                    // the script's argument
};

// One group per row; an event's groups keep the rows' order, and events
// appear in the order of their first row.
constexpr std::array<HookRow, 12> kRows{{
    {"UserPromptSubmit", std::nullopt, "busy"},
    {"Stop", "", "done"},
    {"StopFailure", "", "done"},
    {"PreToolUse", "AskUserQuestion", "attention"},
    {"PostToolUse", "", "resumed"},
    {"PostToolUse", "Monitor", "monitor"},
    {"SubagentStart", "", "substart"},
    {"SubagentStop", "", "substop"},
    {"PermissionRequest", std::nullopt, "attention"},
    {"PermissionDenied", std::nullopt, "resumed"},
    {"Notification", std::nullopt, "notify"},
    {"SessionEnd", std::nullopt, "clear"},
}};

// Makes the path one literal shell word. Nothing can be escaped inside single quotes, so a quote
// in the text closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string hk_single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

// Collects the distinct event names first, then scans all rows again for each name. PostToolUse
// has two rows, and writing row by row would repeat its key in the JSON object; this way it gets
// one key with an array of two groups.
std::string hooks_settings_json(std::string_view script_path) {
  const std::string prefix = "bash " + hk_single_quoted(script_path) + " ";
  std::vector<std::string_view> events;
  for (const HookRow& row : kRows) {
    bool seen = false;
    for (const std::string_view e : events) seen = seen || e == row.event;
    if (!seen) events.push_back(row.event);
  }

  std::string out;
  json::StringSink sink(out);
  json::PrettyWriter writer(sink);
  writer.begin_object();
  writer.key("hooks");
  writer.begin_object();
  for (const std::string_view event : events) {
    writer.key(event);
    writer.begin_array();
    for (const HookRow& row : kRows) {
      if (row.event != event) continue;
      writer.begin_object();
      if (row.matcher) {
        writer.key("matcher");
        writer.string(*row.matcher);
      }
      writer.key("hooks");
      writer.begin_array();
      writer.begin_object();
      writer.key("type");
      writer.string("command");
      writer.key("command");
      // The word follows the quoted path unquoted, so a row's word must stay free of spaces and
      // shell characters.
      writer.string(prefix + std::string(row.word));
      // Lets Claude Code carry on without waiting for the script to finish.
      writer.key("async");
      writer.boolean(true);
      writer.end_object();
      writer.end_array();
      writer.end_object();
    }
    writer.end_array();
  }
  writer.end_object();
  // Written after the "hooks" object is closed, so it is a top-level setting beside it.
  writer.key("tui");
  writer.string("fullscreen");
  writer.end_object();
  return out;
}

}  // namespace claude_hooks
