/*
 * Walks a tmux pane listing and returns, one call at a time, the id of the next pane that passes
 * each test. A line is cut off the front of the remaining text and split into five words, so the
 * position in the text is all that moves between calls. Once the text is used up, further calls
 * keep answering none.
 */
#include "agents-plugin/hosts_and_terminals/tmux/listings.hpp"

#include <array>

namespace tmux {

namespace {

bool ls_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view ls_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

// The next white-space-delimited word of `line`, taken off its front.
std::string_view ls_word(std::string_view& line) {
  std::size_t i = 0;
  while (i < line.size() && ls_space(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !ls_space(line[j])) ++j;
  const std::string_view word = line.substr(i, j - i);
  line.remove_prefix(j);
  return word;
}

bool ls_shell(std::string_view command) {
  static constexpr std::array<std::string_view, 6> kShells{"sh", "zsh", "ksh", "bash", "fish", "dash"};
  for (const auto shell : kShells) {
    if (command == shell) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ThemeNudgePanes::next() {
  while (!rest_.empty()) {
    std::string_view line = ls_line(rest_);
    std::array<std::string_view, 5> f;
    bool short_line = false;
    for (auto& field : f) {
      field = ls_word(line);
      short_line = short_line || field.empty();
    }
    if (short_line) continue;
    // For "%3 4711 zsh 0 1" the words are id, pid, command, mode and hook. The command must match
    // a shell name whole, so "-zsh" is refused.
    if (!f[0].starts_with('%') || f[3] != "0" || f[4] != "1" || !ls_shell(f[2])) continue;
    if (skip_->contains(std::string(f[1]))) continue;
    return std::string(f[0]);
  }
  return std::nullopt;
}

}  // namespace tmux
