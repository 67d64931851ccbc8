/*
 * Turns the text tmux prints about its sessions into SessionState rows and picks single values out
 * of an option listing. parse_session_states takes one line at a time, cuts it into
 * blank-separated fields in a fixed order and merges lines of the same session into one row, kept
 * in order of first appearance. Missing or unreadable fields leave a value empty or false; nothing
 * here reports an error.
 */
#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "kit/utf8.hpp"

namespace tmux {

namespace {

// A signed decimal: one optional sign, then digits only, no overflow.
std::optional<std::int64_t> ss_signed(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is removed by hand; without this check
    // "+-5" would pass as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Two blanks in a row give an empty field, so an empty value keeps the later ones in place. Past
// the end of the line each further field is empty.
std::string_view ss_field(std::string_view& line) {
  const auto blank = line.find(' ');
  const std::string_view field = line.substr(0, blank);
  line = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
  return field;
}

}  // namespace

std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool session_attached(std::span<const SessionState> sessions, std::string_view name) {
  return std::any_of(sessions.begin(), sessions.end(),
                     [name](const SessionState& s) { return s.attached && s.name == name; });
}

std::vector<SessionState> parse_session_states(std::string_view bytes) {
  // The views below point into this copy, so it has to outlive the loop.
  const std::string text = kit::lossy_utf8(bytes);
  std::vector<SessionState> out;
  std::unordered_map<std::string, std::size_t> at;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = take_line(rest);
    const std::string_view name = ss_field(line);
    if (!name.starts_with("vantory-")) continue;
    SessionState row;
    row.name = std::string(name);
    row.state = std::string(kit::trim_white_space(ss_field(line)));
    row.bg_running = ss_field(line) == "1";
    row.activity = ss_signed(kit::trim_white_space(ss_field(line)));
    const auto clients = ss_signed(kit::trim_white_space(ss_field(line)));
    row.attached = clients && *clients > 0;
    row.monitor = ss_field(line) == "1";
    const std::string_view id = kit::trim_white_space(ss_field(line));
    if (!id.empty()) row.session_id = std::string(id);

    // The map holds positions, not pointers, because push_back may move the rows.
    const auto [it, fresh] = at.try_emplace(row.name, out.size());
    if (fresh) {
      out.push_back(std::move(row));
      continue;
    }
    SessionState& kept = out[it->second];
    // The later activity wins: 100 and 250 give 250.
    if (kept.activity && row.activity)
      kept.activity = std::max(*kept.activity, *row.activity);
    else if (!kept.activity)
      kept.activity = row.activity;
    if (kept.state.empty()) kept.state = std::move(row.state);
    kept.bg_running = kept.bg_running || row.bg_running;
    kept.attached = kept.attached || row.attached;
    kept.monitor = kept.monitor || row.monitor;
    if (!kept.session_id) kept.session_id = std::move(row.session_id);
  }
  return out;
}

std::string option_value(std::string_view text, std::string_view option) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto blank = line.find(' ');
    // The whole name must match, so "status" does not find "status-left".
    if (line.substr(0, blank) != option) continue;
    if (blank == std::string_view::npos) return {};
    return std::string(kit::trim_white_space(line.substr(blank + 1)));
  }
  return {};
}

}  // namespace tmux
