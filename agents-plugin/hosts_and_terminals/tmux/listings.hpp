// A walk over what tmux prints: the shell panes a theme change may nudge.
// The walk keeps only its place in the text, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tmux {

// The `list-panes -F` format whose lines ThemeNudgePanes reads.
inline constexpr std::string_view kThemeNudgeFormat =
    "#{pane_id} #{pane_pid} #{pane_current_command} #{pane_in_mode} #{@vantory_prompt_hook}";

// The panes of a `kThemeNudgeFormat` listing that a theme change may nudge:
// a pane id ("%…"), not in copy mode ("0"), a pane pid not in `skip`, the
// prompt hook set ("1"), and a plain shell running (sh, zsh, ksh, bash,
// fish, dash). Lines with fewer than five fields or failing a test are
// passed over.
class ThemeNudgePanes {
 public:
  ThemeNudgePanes(std::string_view output, const std::set<std::string>& skip) : rest_(output), skip_(&skip) {}
  // The next accepted pane id, or none at the end.
  std::optional<std::string> next();

 private:
  std::string_view rest_;              // the lines not yet read
  const std::set<std::string>* skip_;  // pane pids (as printed) to leave alone
};

inline ThemeNudgePanes theme_nudge_pane(std::string_view output, const std::set<std::string>& skip) {
  return ThemeNudgePanes(output, skip);
}

}  // namespace tmux
