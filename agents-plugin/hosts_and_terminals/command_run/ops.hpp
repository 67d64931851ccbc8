// The small calls every step of a command run makes on the agent's machine:
// a shell script, a tmux command on the application's server, a bounded
// quick run of either, and the run's pane operations and observation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/command_run/registry.hpp"
#include "kit/spawn_gate.hpp"

namespace command_run {

inline constexpr std::chrono::milliseconds kQuickLimit{std::chrono::seconds(5)};

// sh -c SCRIPT vy-run EXTRA... on the agent's machine ($0 is "vy-run").
spawn_gate::Command shell_command(const transport::Transport& box, std::string_view script,
                                  const std::vector<std::string>& extra = {});
// tmux -L <socket> ARGS... on the target's machine.
spawn_gate::Command tmux_call(const RunTarget& target, const std::vector<std::string>& args);

// Runs within `limit` with 8 MiB per stream: standard output (invalid UTF-8
// replaced) on exit 0; "hostUnreachable" on 255; "<label> failed (status
// Some(<code>))" / "(status None)"; "<label> timed out" when it could not
// start, overran or printed too much.
std::expected<std::string, std::string> run_quick(spawn_gate::Command command, std::string_view label,
                                                  std::chrono::milliseconds limit = kQuickLimit);

// select-window -t PANE: the pane's window becomes its session's current one.
std::expected<void, std::string> select(const RunTarget& target, std::string_view pane_id);
std::expected<void, std::string> interrupt(const RunTarget& target, std::string_view pane_id);  // send-keys C-c
std::expected<void, std::string> kill_pane(const RunTarget& target, std::string_view pane_id);
void pipe_off(const RunTarget& target, std::string_view pane_id);  // closes the pane's output pipe

// The pane's visible screen and the cursor's row (0 at the top).
struct Screen {
  std::string text;
  std::uint32_t cursor_row = 0;
};
// The output of capture-pane -p ; display -p #{cursor_y}: one trailing line
// feed dropped, the last line the row. "capture-pane: no cursor row".
std::expected<Screen, std::string> parse_capture(std::string_view output);
std::expected<Screen, std::string> capture_with_cursor(const RunTarget& target, std::string_view pane_id);

// One look at a run: its pane, the exit and done files, the bytes so far.
struct Observation {
  std::optional<std::uint64_t> done;
  std::optional<std::int32_t> exit;
  bool pane_gone = true;  // tmux printed nothing for the pane
  bool pane_dead = false;
  bool alternate_on = false;
  std::uint64_t size = 0;
  // The cursor's column and row: the chunk files grow only in whole blocks,
  // so a few bytes (an answer typed at a prompt) show only here.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cursor;
};
Observation parse_observation(std::string_view output);
std::expected<Observation, std::string> observe(const RunTarget& target, std::string_view run_dir,
                                                std::string_view pane_id);

// The words of `text` between runs of ASCII white space.
std::vector<std::string_view> split_words(std::string_view text);

// rm -rf DIR on the target's machine, its result ignored.
void remove_run_dir(const transport::Transport& box, std::string_view run_dir);

}  // namespace command_run
