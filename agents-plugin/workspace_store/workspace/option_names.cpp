/*
 * Converts between texts and three small enumerations by linear search in constant tables. The
 * text functions hand their table to `option_lookup`, the reverse ones to `option_spelling`, and
 * the JSON readers check the value's shape in `option_from_value` before using the same lookup. An
 * unlisted text comes back as Unknown, while a JSON value of the wrong shape comes back as an
 * error text.
 */
#include "agents-plugin/workspace_store/workspace/option_names.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/workspace_store/workspace/read.hpp"

namespace workspace {
namespace {

// One table per enumeration serves the text conversion, the names and the
// JSON reading, so the three can never disagree.
constexpr std::array<std::pair<std::string_view, ClaudeModel>, 3> kOptionModelAliases{{
    {"opus", ClaudeModel::Opus},
    {"sonnet", ClaudeModel::Sonnet},
    {"fable", ClaudeModel::Fable},
}};

constexpr std::array<std::pair<std::string_view, ClaudeEffort>, 6> kOptionEffortNames{{
    {"default", ClaudeEffort::Default},
    {"low", ClaudeEffort::Low},
    {"medium", ClaudeEffort::Medium},
    {"high", ClaudeEffort::High},
    {"xhigh", ClaudeEffort::XHigh},
    {"max", ClaudeEffort::Max},
}};

constexpr std::array<std::pair<std::string_view, PermissionMode>, 5> kOptionModeNames{{
    {"auto", PermissionMode::Auto},
    {"default", PermissionMode::Default},
    {"acceptEdits", PermissionMode::AcceptEdits},
    {"plan", PermissionMode::Plan},
    {"bypassPermissions", PermissionMode::BypassPermissions},
}};

// Compares whole texts byte for byte, so "Opus" matches no row although "opus" does. The
// enumeration must have an `Unknown` member, since that is the answer when no row fits.
template <class Enum, std::size_t N>
Enum option_lookup(const std::array<std::pair<std::string_view, Enum>, N>& table, std::string_view text) {
  if (text.empty()) return Enum::Unknown;
  for (const auto& [spelling, value] : table)
    if (spelling == text) return value;
  return Enum::Unknown;
}

// Walks the table in the other direction. The first row with the value wins, so if a value ever
// gets two spellings, the one to be shown must stand first. The view points at a string literal
// and stays valid for the whole run; nullopt means that no row holds the value.
template <class Enum, std::size_t N>
std::optional<std::string_view> option_spelling(const std::array<std::pair<std::string_view, Enum>, N>& table,
                                                Enum value) {
  for (const auto& [spelling, v] : table)
    if (v == value) return spelling;
  return std::nullopt;
}

// The enumeration readers' shapes and failure texts: a string, or a map with
// one key whose value is null (unit).
template <class Enum, std::size_t N>
std::expected<Enum, std::string> option_from_value(const std::array<std::pair<std::string_view, Enum>, N>& table,
                                                   const json::Value& v) {
  if (v.is_string()) return option_lookup(table, std::string_view(v.get_string()));
  if (v.is_object()) {
    const json::Object& o = v.get_object();
    // Also stops an empty object, whose `begin()` must not be dereferenced below.
    if (o.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    const auto& only = *o.begin();
    // With {"max":1} the text is "invalid type: integer `1`, expected unit"; the key is not looked
    // up.
    if (!only.value().is_null())
      return std::unexpected(fmt::format("invalid type: {}, expected unit", detail::describe(only.value())));
    return option_lookup(table, std::string_view(only.key()));
  }
  return std::unexpected(fmt::format("invalid type: {}, expected string or map", detail::describe(v)));
}

}  // namespace

ClaudeModel claude_model_from(std::string_view text) { return option_lookup(kOptionModelAliases, text); }
ClaudeEffort claude_effort_from(std::string_view text) { return option_lookup(kOptionEffortNames, text); }
PermissionMode permission_mode_from(std::string_view text) { return option_lookup(kOptionModeNames, text); }

std::optional<std::string_view> alias(ClaudeModel model) { return option_spelling(kOptionModelAliases, model); }
std::optional<std::string_view> name(ClaudeEffort effort) { return option_spelling(kOptionEffortNames, effort); }
std::optional<std::string_view> name(PermissionMode mode) { return option_spelling(kOptionModeNames, mode); }

// Names each enumerator and has no `default` label, so a compiler that warns about switches can
// point here when one is added.
bool is_explicit(ClaudeEffort effort) {
  switch (effort) {
    case ClaudeEffort::Low:
    case ClaudeEffort::Medium:
    case ClaudeEffort::High:
    case ClaudeEffort::XHigh:
    case ClaudeEffort::Max:
      return true;
    case ClaudeEffort::Default:
    case ClaudeEffort::Unknown:
      break;
  }
  return false;
}

std::expected<ClaudeEffort, std::string> claude_effort_from_value(const json::Value& v) {
  return option_from_value(kOptionEffortNames, v);
}

std::expected<PermissionMode, std::string> permission_mode_from_value(const json::Value& v) {
  return option_from_value(kOptionModeNames, v);
}

}  // namespace workspace
