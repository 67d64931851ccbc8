/*
 * Reads the probe's text line by line: `parse_row` cuts one line off the caller's view and lets
 * `sr_row` judge it, repeating until a line qualifies, and `parse_probe_output` collects rows
 * until none is left.
 */
#include "agents-plugin/providers/claude/claude_config_schema/schema_rows.hpp"
#include "agents-plugin/providers/claude/claude_config_schema/split.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace claude_config_schema {
namespace {

// A fixed ASCII set, independent of the locale; the carriage return in it makes CRLF lines parse
// like LF ones.
bool sr_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view sr_trim(std::string_view s) {
  while (!s.empty() && sr_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && sr_space(s.back())) s.remove_suffix(1);
  return s;
}

bool sr_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool sr_key(std::string_view key) {
  if (key.empty() || !sr_letter(key.front())) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return sr_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_'; });
}

std::optional<SchemaKey> sr_row(std::string_view line) {
  // Indentation must be tested before trimming, which would erase it.
  if (line.empty() || (line.front() != ' ' && line.front() != '\t')) return std::nullopt;
  line = sr_trim(line);
  // Only the first "=" separates: "  a = b=c" gives key "a" with the single option "b=c".
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = sr_trim(line.substr(0, eq));
  if (!sr_key(key)) return std::nullopt;
  const std::string_view value = sr_trim(line.substr(eq + 1));
  SchemaKey row;
  row.key = std::string(key);
  // The size test guards front and back against an empty value. "<text" lacks the closing bracket
  // and goes on as an ordinary option.
  if (value.size() >= 2 && value.front() == '<' && value.back() == '>') return row;
  std::vector<std::string> options;
  for (auto parts = split_trimmed(value, '|'); auto part = parts.next();) options.emplace_back(*part);
  if (options.empty()) return std::nullopt;
  row.options = std::move(options);
  return row;
}

}  // namespace

std::vector<SchemaKey> parse_probe_output(std::string_view output) {
  std::vector<SchemaKey> rows;
  while (auto row = parse_row(output)) rows.push_back(std::move(*row));
  return rows;
}

std::optional<SchemaKey> parse_row(std::string_view& output) {
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    const std::string_view line = output.substr(0, nl);
    // The view advances before the line is judged, so rejected lines are consumed too and the loop
    // ends.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (auto row = sr_row(line)) return row;
  }
  return std::nullopt;
}

}  // namespace claude_config_schema
