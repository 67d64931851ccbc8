/*
 * Runs short tmux and shell commands against one pane of a run, on the local machine or a remote
 * box, and parses what they print. Commands are built by tmux_call or shell_command and then go
 * through run_quick, which sets the limits and turns failures into error text. Watching a run
 * takes one script call whose "key=value" lines are read back by parse_observation, so the script
 * and that parser have to change together.
 */
#include "agents-plugin/hosts_and_terminals/command_run/ops.hpp"

#include <charconv>

#include <fmt/format.h>

#include "agents-plugin/hosts_and_terminals/command_run/step.hpp"
#include "kit/capture.hpp"
#include "kit/utf8.hpp"

namespace command_run {

namespace {

// 8 MiB, applied to stdout and stderr separately.
constexpr std::size_t kQuickCap = 8388608;

// Takes the run directory, the pane and the tmux socket as $1 to $3. The size is the number in
// "gone" plus the sizes of the files named "o." and digits: 100 in "gone" with files of 50 and 30
// bytes gives 180. The final "exit 0" keeps a missing pane or file from looking like a failed
// call.
constexpr std::string_view kObserveScript =
    "d=$1; p=$2; s=$3\n"
    "tmux -L \"$s\" display -p -t \"$p\" 'pane=#{pane_dead} #{alternate_on} #{cursor_x} #{cursor_y}' 2>/dev/null\n"
    "g=$(cat \"$d/gone\" 2>/dev/null)\n"
    "k=$(ls -ln \"$d\" 2>/dev/null | awk '$NF ~ /^o\\.[0-9]+$/ { s += $5 } END { print s + 0 }')\n"
    "printf 'size=%s\\n' \"$(( ${g:-0} + ${k:-0} ))\"\n"
    "if [ -f \"$d/exit\" ]; then printf 'exit=%s\\n' \"$(cat \"$d/exit\")\"; fi\n"
    "if [ -f \"$d/done\" ]; then printf 'done=%s\\n' \"$(cat \"$d/done\")\"; fi\n"
    "exit 0\n";

// from_chars takes no leading "+", so one is removed first: "+5" gives 5, "++5" nothing. The
// number has to fill the whole text and fit the type, so "12x" and overflowing values give nothing
// too.
template <class Int>
std::optional<Int> op_number(std::string_view text, bool allow_minus) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  else if (!text.empty() && text.front() == '-' && !allow_minus)
    return std::nullopt;
  if (text.empty() || text.front() == '+') return std::nullopt;
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Drops the command's output and passes on only whether it succeeded.
std::expected<void, std::string> op_pane(const RunTarget& target, std::vector<std::string> args,
                                         std::string_view label) {
  auto ran = run_quick(tmux_call(target, args), label);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

}  // namespace

// The words are views into the given text, which has to outlive them. Runs of white space count as
// one separator, so no word is empty.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(" \t\r\n\v\f", at);
    if (start == std::string_view::npos) break;
    auto end = text.find_first_of(" \t\r\n\v\f", start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

spawn_gate::Command shell_command(const transport::Transport& box, std::string_view script,
                                  const std::vector<std::string>& extra) {
  // "vy-run" fills the script's $0, so the extra arguments start at $1.
  std::vector<std::string> argv{"sh", "-c", std::string(script), "vy-run"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!box.is_local()) {
    if (auto remote = box.command(argv)) return std::move(*remote);
  }
  auto local = spawn_gate::command("sh");
  local.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  return local;
}

spawn_gate::Command tmux_call(const RunTarget& target, const std::vector<std::string>& args) {
  // The socket option has to come before the tmux command's own name and arguments.
  std::vector<std::string> full{"-L", target.socket};
  full.insert(full.end(), args.begin(), args.end());
  return target.box.tmux_command(full);
}

std::expected<std::string, std::string> run_quick(spawn_gate::Command command, std::string_view label,
                                                  std::chrono::milliseconds limit) {
  subprocess::CaptureBudget budget;
  budget.timeout = limit;
  budget.stdout_cap = kQuickCap;
  budget.stderr_cap = kQuickCap;
  auto ran = subprocess::capture_until(command, std::nullopt, budget);
  // A capture without a result and output cut off at the cap give the same message, so callers
  // cannot tell them apart.
  if (!ran || ran->stdout_truncated || ran->stderr_truncated)
    return std::unexpected(fmt::format("{} timed out", label));
  // ssh itself exits with 255 when the connection fails. This test has to precede the general one,
  // which would report a plain command failure.
  if (ran->status.code() == 255) return std::unexpected(std::string("hostUnreachable"));
  if (!ran->status.success())
    return std::unexpected(fmt::format("{} failed (status {})", label, status_debug(ran->status)));
  return kit::lossy_utf8(ran->stdout_bytes);
}

std::expected<void, std::string> select(const RunTarget& target, std::string_view pane_id) {
  return op_pane(target, {"select-window", "-t", std::string(pane_id)}, "select-window");
}

std::expected<void, std::string> interrupt(const RunTarget& target, std::string_view pane_id) {
  return op_pane(target, {"send-keys", "-t", std::string(pane_id), "C-c"}, "send-keys");
}

std::expected<void, std::string> kill_pane(const RunTarget& target, std::string_view pane_id) {
  return op_pane(target, {"kill-pane", "-t", std::string(pane_id)}, "kill-pane");
}

// pipe-pane without a command ends the pane's current pipe. The result is ignored, so callers do
// not learn of a failure.
void pipe_off(const RunTarget& target, std::string_view pane_id) {
  (void)op_pane(target, {"pipe-pane", "-t", std::string(pane_id)}, "pipe-pane");
}

// The last line is the cursor row and everything above it the screen: "a\nb\n7\n" gives the text
// "a\nb" and row 7. With a single line the text stays empty.
std::expected<Screen, std::string> parse_capture(std::string_view output) {
  if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  Screen screen;
  std::string_view row = output;
  if (const auto nl = output.rfind('\n'); nl != std::string_view::npos) {
    screen.text = std::string(output.substr(0, nl));
    row = output.substr(nl + 1);
  }
  row = kit::trim_white_space(row);
  // op_number would accept a leading "+", so signs are refused here beforehand.
  if (row.empty() || row.front() == '+' || row.front() == '-')
    return std::unexpected(std::string("capture-pane: no cursor row"));
  const auto parsed = op_number<std::uint32_t>(row, false);
  if (!parsed) return std::unexpected(std::string("capture-pane: no cursor row"));
  screen.cursor_row = *parsed;
  return screen;
}

std::expected<Screen, std::string> capture_with_cursor(const RunTarget& target, std::string_view pane_id) {
  // The lone ";" separates two tmux commands in one call, so the cursor is read right after the
  // text, without a second round trip.
  auto ran = run_quick(tmux_call(target, {"capture-pane", "-p", "-t", std::string(pane_id), ";", "display", "-p", "-t",
                                          std::string(pane_id), "#{cursor_y}"}),
                       "capture-pane");
  if (!ran) return std::unexpected(std::move(ran.error()));
  return parse_capture(*ran);
}

Observation parse_observation(std::string_view output) {
  Observation seen;
  std::size_t at = 0;
  // The last line may lack its newline; nl then becomes the output's size, and the next start lies
  // beyond it and ends the loop.
  while (at <= output.size()) {
    auto nl = output.find('\n', at);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Keys are exactly four letters, so "=" has to be at index 4; other lines are skipped.
    if (line.size() < 5 || line[4] != '=') continue;
    const std::string_view key = line.substr(0, 4);
    const std::string_view value = kit::trim_white_space(line.substr(5));
    if (key == "exit") {
      // An unreadable exit code leaves the field as it was, whereas an unreadable size or done
      // value becomes 0.
      if (auto code = op_number<std::int32_t>(value, true)) seen.exit = *code;
    } else if (key == "size") {
      seen.size = op_number<std::uint64_t>(value, false).value_or(0);
    } else if (key == "done") {
      seen.done = op_number<std::uint64_t>(value, false).value_or(0);
    } else if (key == "pane") {
      const auto words = split_words(value);
      // Only a full set of four words clears pane_gone. "0 1 5 12" means a living pane on the
      // alternate screen with the cursor at column 5, row 12.
      if (words.size() == 4) {
        seen.pane_gone = false;
        seen.pane_dead = words[0] == "1";
        seen.alternate_on = words[1] == "1";
        const auto x = op_number<std::uint32_t>(words[2], false);
        const auto y = op_number<std::uint32_t>(words[3], false);
        if (x && y) seen.cursor = std::pair(*x, *y);
      }
    }
  }
  return seen;
}

std::expected<Observation, std::string> observe(const RunTarget& target, std::string_view run_dir,
                                                std::string_view pane_id) {
  // The order of the arguments has to match d, p and s at the top of the script.
  auto ran =
      run_quick(shell_command(target.box, kObserveScript, {std::string(run_dir), std::string(pane_id), target.socket}),
                "observe");
  if (!ran) return std::unexpected(std::move(ran.error()));
  return parse_observation(*ran);
}

// The directory is passed as a quoted $1 and not pasted into the script, so spaces in it do not
// split the path. The outcome is ignored.
void remove_run_dir(const transport::Transport& box, std::string_view run_dir) {
  (void)run_quick(shell_command(box, "rm -rf \"$1\"", {std::string(run_dir)}), "cleanup");
}

}  // namespace command_run
