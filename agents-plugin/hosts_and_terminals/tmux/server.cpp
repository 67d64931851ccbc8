/*
 * Turns each session operation into one tmux argument list, runs it over the caller's transport
 * and reduces the result to an outcome, a text or an error. The second half looks after the
 * configuration file that server reads: ensure_tmux_conf creates the default or migrates an
 * existing file, then re-syncs the personal block, and only after that starts the reload thread,
 * so a running server is given the finished text. Both steps rebuild the whole text in memory and
 * write it back only when it differs. Launch-wide state is the ConfReload flag and the counters
 * that keep temporary names apart.
 */
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <initializer_list>
#include <iterator>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"

#include "kit/capture.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace tmux {

namespace {

// Puts the socket choice first, because tmux takes its server options before the command name:
// {"kill-session", "-t", "=a"} becomes -L vantory kill-session -t =a. Each view is copied into an
// owned string, so a temporary such as exact_session(name) need only live until this returns.
std::vector<std::string> tx_server(std::initializer_list<std::string_view> args) {
  std::vector<std::string> out{"-L", std::string(kSocketName)};
  for (const std::string_view a : args) out.emplace_back(a);
  return out;
}

// 255 is ssh's own failure (and a local tmux's, read alike).
CallOutcome tx_outcome(const spawn_gate::ExitStatus& status) {
  // A tmux that ran and found no session exits with 1, so it falls through both tests to NonZero;
  // only 255 leaves the session's state open.
  if (status.success()) return CallOutcome::Succeeded;
  if (status.code() == 255) return CallOutcome::TransportFailure;
  return CallOutcome::NonZero;
}

// A plain call: tmux within the plain runner's deadline, its whole output.
std::expected<subprocess::Output, std::string> tx_plain(const transport::Transport& box,
                                                        const std::vector<std::string>& args) {
  // The transport decides how tmux is reached, so the same arguments serve every kind of host; the
  // default deadline of 10 s applies.
  auto command = box.tmux_command(args);
  Blocking blocking;
  return blocking.output(command);
}

}  // namespace

// A non-zero exit is still a value here: the error side is kept for a run that gave no status.
// Callers therefore check twice, first the expected, then the status.
std::expected<subprocess::Output, std::string> Blocking::output(spawn_gate::Command& command) {
  subprocess::CaptureBudget budget;
  budget.timeout = deadline_;
  budget.stdout_cap = 64 * 1024;
  budget.stderr_cap = 64 * 1024;
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run) return std::unexpected(run.error().describe());
  return subprocess::Output{run->status, std::move(run->stdout_bytes), std::move(run->stderr_bytes)};
}

std::string exact_session(std::string_view name) { return "=" + std::string(name); }
std::string exact_window(std::string_view name) { return "=" + std::string(name) + ":"; }

std::string_view call_outcome_name(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Succeeded:
      return "succeeded";
    case CallOutcome::NonZero:
      return "nonZero";
    case CallOutcome::TransportFailure:
      return "transportFailure";
  }
  // The switch has no default, so a compiler can point out an enumerator added later; this line is
  // reached only by a value outside the enumeration.
  return "nonZero";
}

std::expected<spawn_gate::ExitStatus, std::string> run_tmux(const transport::Transport& box,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds deadline) {
  // The arguments go through unchanged: unlike the session calls below, the caller must supply -L
  // and the socket name itself, or tmux would talk to the default server.
  auto command = box.tmux_command(args);
  Blocking blocking(deadline);
  auto run = blocking.output(command);
  if (!run) return std::unexpected("run tmux: " + run.error());
  return run->status;
}

std::expected<bool, std::string> has_session(const transport::Transport& box, std::string_view name) {
  auto run = tx_plain(box, tx_server({"has-session", "-t", exact_session(name)}));
  if (!run) return std::unexpected("invoke tmux has-session: " + run.error());
  // An unreachable host gives false just like a missing session; a caller that must tell them
  // apart uses probe_session.
  return run->status.success();
}

std::expected<CallOutcome, std::string> probe_session(Exec& exec, const transport::Transport& box,
                                                      std::string_view name) {
  // The same question as has_session, but the run is bounded by the caller's Exec and the answer
  // keeps 255 apart from "no such session".
  auto command = box.tmux_command(tx_server({"has-session", "-t", exact_session(name)}));
  auto run = exec.output(command);
  if (!run) return std::unexpected("invoke tmux has-session (probe): " + run.error());
  return tx_outcome(run->status);
}

std::expected<CallOutcome, std::string> kill_session(const transport::Transport& box, std::string_view name) {
  auto run = box.run_tmux_control(tx_server({"kill-session", "-t", exact_session(name)}));
  if (!run) return std::unexpected("invoke tmux kill-session: " + run.error());
  // Both failing outcomes are returned as values, so a caller that tests only for an error would
  // take an unreachable host for a finished kill.
  const CallOutcome outcome = tx_outcome(run->status);
  const std::string who = "kill_session(" + std::string(name) + ")";
  if (outcome == CallOutcome::TransportFailure)
    applog::warn(who, "transport failure (ssh 255) \u2014 session NOT confirmed gone");
  else if (outcome == CallOutcome::NonZero)
    applog::debug(who, "returned non-zero \u2014 likely already gone");
  return outcome;
}

std::expected<CallOutcome, std::string> rename_session(const transport::Transport& box, std::string_view old_name,
                                                       std::string_view new_name) {
  // Only the old name is a target and gets the "=" prefix; on the new name that sign would not be
  // a matching rule but part of the name asked for.
  auto run = box.run_tmux_control(tx_server({"rename-session", "-t", exact_session(old_name), new_name}));
  if (!run) return std::unexpected("invoke tmux rename-session: " + run.error());
  const CallOutcome outcome = tx_outcome(run->status);
  if (outcome == CallOutcome::TransportFailure)
    applog::warn(fmt::format("rename_session({} -> {})", old_name, new_name),
                 "transport failure (ssh 255) \u2014 session NOT renamed");
  else if (outcome == CallOutcome::NonZero)
    applog::debug(fmt::format("rename_session({})", old_name), "found no such session");
  return outcome;
}

std::expected<void, std::string> split_window(const transport::Transport& box, std::string_view target, bool down) {
  // tmux itself expands #{pane_current_path}, to the directory of the pane being split, so the new
  // pane opens where the old one is working.
  auto run = box.run_tmux_control(
      tx_server({"split-window", down ? "-v" : "-h", "-t", target, "-c", "#{pane_current_path}"}));
  if (!run) return std::unexpected("invoke tmux split-window: " + run.error());
  if (!run->status.success()) return std::unexpected(fmt::format("tmux split-window -t {} failed", target));
  return {};
}

std::expected<std::string, std::string> capture_active_pane(const transport::Transport& box, std::string_view name) {
  // "=NAME:" is the session's current window and its active pane: tmux 3.3
  // takes a bare "=NAME" for a session only, never for a pane.
  auto run = tx_plain(box, tx_server({"capture-pane", "-p", "-t", exact_window(name)}));
  if (!run) return std::unexpected("invoke tmux capture-pane: " + run.error());
  // Here a non-zero exit is an error rather than an outcome: without a screen there is no text to
  // return, and an empty string would look like a blank pane.
  if (!run->status.success())
    return std::unexpected(fmt::format("capture-pane({}) returned non-zero \u2014 session gone?", name));
  return kit::lossy_utf8(run->stdout_bytes);
}

std::expected<std::string, std::string> new_session(Exec& exec, const transport::Transport& box,
                                                    const NewSession& s) {
  // tmux reads the -f file only when this call starts the server; one already running ignores it,
  // which is why the configuration is also reloaded separately. With -d no client lends its size,
  // so -x and -y set it. The program, "-c" and the command stay three arguments, so tmux starts
  // the program directly instead of handing one string to a shell of its own.
  auto command = box.tmux_command(tx_server({"-f", s.conf, "new-session", "-d", "-x", std::to_string(s.width), "-y",
                                             std::to_string(s.height), "-s", s.name, "-c", s.dir, "-P", "-F",
                                             "#{pane_id}", s.program, "-c", s.command}));
  auto run = exec.output(command);
  if (!run) return std::unexpected("invoke tmux new-session -d: " + run.error());
  if (!run->status.success())
    return std::unexpected(fmt::format("tmux new-session -d for {} failed: {}", s.name,
                                       transport::output_tail_line(run->stderr_bytes)));
  // The id arrives with a line feed, "%3\n", and is cut to "%3". The view points into the captured
  // output, hence the copy on return.
  const std::string_view pane = kit::trim_white_space(run->stdout_bytes);
  // Success without an id is treated as a failure, since the caller would have no pane to address.
  if (pane.empty()) return std::unexpected(fmt::format("tmux new-session -d for {} returned no pane id", s.name));
  return std::string(pane);
}

std::expected<void, std::string> run_labeled(const transport::Transport& box, const std::vector<std::string>& argv,
                                             std::string_view label) {
  // The list is sent as it stands, so one call can carry several chained steps; the label serves
  // the error texts alone.
  auto run = box.run_tmux_control(argv);
  if (!run) return std::unexpected(fmt::format("invoke tmux {}: {}", label, run.error()));
  if (!run->status.success()) return std::unexpected(fmt::format("tmux {} failed", label));
  return {};
}

// to_string widens the byte to an int, so 30 gives "30%" and not the character with that code.
std::vector<std::string> split_step(std::string_view flag, std::uint8_t percent, std::string_view target,
                                    std::string_view dir) {
  return {"split-window", std::string(flag), "-l", std::to_string(percent) + "%", "-t", std::string(target), "-c",
          std::string(dir)};
}

// Built on split_step so that a single split and a chained one cannot drift apart; only the server
// prefix is added.
std::vector<std::string> split_window_argv(std::string_view flag, std::uint8_t percent, std::string_view target,
                                           std::string_view dir) {
  std::vector<std::string> out{"-L", std::string(kSocketName)};
  auto step = split_step(flag, percent, target, dir);
  out.insert(out.end(), std::make_move_iterator(step.begin()), std::make_move_iterator(step.end()));
  return out;
}

// Eats the text from the front, one line per turn: "a\r\n\n b" gives "a" and "b". The results are
// owned copies, so they may outlive the text.
std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // With no line feed left, the line was the whole rest and the text becomes empty, which ends
    // the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = kit::trim_white_space(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace tmux

namespace pty {

namespace {

// Both copy tables' drag bindings: a forward drag takes the release cell too.
constexpr std::string_view kDragBindings = R"conf(bind -T copy-mode MouseDragEnd1Pane {
  if-shell -F "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{e|>:#{copy_cursor_x},#{selection_start_x}}}}" {
    send-keys -X cursor-right
    send-keys -X copy-selection-and-cancel
  } {
    send-keys -X copy-selection-and-cancel
  }
}
bind -T copy-mode-vi MouseDragEnd1Pane {
  if-shell -F "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{e|>:#{copy_cursor_x},#{selection_start_x}}}}" {
    send-keys -X cursor-right
    send-keys -X copy-selection-and-cancel
  } {
    send-keys -X copy-selection-and-cancel
  }
}
)conf";

// The default is kept in parts so that migration can append the same drag bindings to older files.
// It must contain the texts migrate_tmux_conf searches for, such as "extended-keys off" and
// "pane-active-border-style"; otherwise a freshly written file would get a second copy of that
// block at once. In this raw literal both backslashes of \\E reach the file, where tmux's double
// quotes reduce them to one.
constexpr std::string_view kDefaultHead = R"conf(# Configuration of Vantory's own tmux server (socket "vantory"), not of your
# personal tmux server. Vantory writes this file to its data directory on
# first launch; edit it here: later launches do not overwrite it.

# --- Display ------------------------------------------------------------------
# Truecolor and 256 colours.
set -g default-terminal "xterm-256color"
set -ga terminal-overrides ",xterm-256color:Tc"
# The application's window owns the chrome: no status bar.
set -g status off
# Claude Code rings the bell at its prompt: no flashes.
set -g bell-action none
set -g visual-bell off
set -g visual-activity off
# Copy-mode selection and messages in the web terminal's selection colours.
set -g mode-style "bg=#b5d5ff,fg=#000000"
set -g message-style "bg=#b5d5ff,fg=#000000"
set -g message-command-style "bg=#b5d5ff,fg=#000000"
# Neutral dividers; re-pushed for the current theme at run time.
set -g pane-border-style "fg=#e5e5e5"
set -g pane-active-border-style "fg=#e5e5e5"

# --- Input --------------------------------------------------------------------
# The web terminal forwards the wheel as mouse events: tmux scrolls its own scrollback.
set -g mouse on
set -sg escape-time 10
# Shift+Enter arrives as a raw line feed.
set -s extended-keys off
# Focus reports made Claude Code re-render its prompt on re-attach.
set -g focus-events off

# --- Clipboard ----------------------------------------------------------------
# tmux's own copies reach the window's clipboard; what a program in a pane
# sends (or asks) through OSC 52 does not, so no pane sets or reads it.
set -g set-clipboard external
# Force the clipboard selector c in OSC 52 (the only one mosh 1.4 relays).
set -ga terminal-overrides ",*:Ms=\\E]52;c%p1%.0s;%p2%s\\7"
# A drag copies the cell under the pointer at release too.
)conf";

// The save-interval line is also what migration looks for, quotes included: written as 0 without
// them, it would count as absent and the block would be appended.
constexpr std::string_view kDefaultTail = R"conf(# Keyboard copies always have a selection and pipe directly.
bind -T copy-mode    Enter send-keys -X copy-selection-and-cancel
bind -T copy-mode-vi y     send-keys -X copy-selection-and-cancel

# --- Sessions -----------------------------------------------------------------
# tmux owns scrollback (the web terminal keeps none).
set -g history-limit 50000
# A destroyed agent session ends its pty client.
set -g detach-on-destroy on
# Keep tmux-continuum, if loaded, from saving and restoring this server.
set -g @continuum-save-interval '0'
set -g @continuum-restore 'off'
)conf";

}  // namespace

// Joined once, on the first call, with initialization that is safe between threads; the returned
// view stays valid because the static string is never changed.
std::string_view default_tmux_conf() {
  static const std::string text = std::string(kDefaultHead) + std::string(kDragBindings) + std::string(kDefaultTail);
  return text;
}

namespace {

// Both markers must equal the first and last lines of kPersonalBlock character for character. If
// they differed, the old block would not be found and each sync would append another.
constexpr std::string_view kBlockStart = "# >>> vantory personal keybindings >>>";
constexpr std::string_view kBlockEnd = "# <<< vantory personal keybindings <<<";

// Pressing the backtick twice sends a literal one to the pane, through send-prefix -2. The l
// binding takes the place of tmux's stock last-window key.
constexpr std::string_view kPersonalBlock = R"conf(# >>> vantory personal keybindings >>>
# Additive: C-b stays the primary (stock) prefix; backtick is a SECOND prefix.
set -g prefix2 `
bind ` send-prefix -2
bind h select-pane -L
bind j select-pane -D
bind k select-pane -U
bind l select-pane -R
bind "'" split-window -h -c "#{pane_current_path}"
bind /   split-window -v -c "#{pane_current_path}"
# <<< vantory personal keybindings <<<
)conf";

// The copies older files piped to pbcopy, which this system lacks: each goes
// out through the clipboard escape alone (set-clipboard external).
constexpr std::string_view kPipedDragCopy =
    R"(copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy')";
// Spelled as the earlier replacements in migrate_tmux_conf leave it, with LC_ALL= in front; a
// change on one side needs the same change on the other.
constexpr std::string_view kPipedKeyCopy = R"(copy-pipe-and-cancel "LC_ALL= LC_CTYPE=UTF-8 pbcopy")";
// Serves both as the replacement for the piped copies and as the sign that a file already has copy
// bindings.
constexpr std::string_view kEscapeCopy = "copy-selection-and-cancel";

// What older files lack, each added once at the end.
constexpr std::string_view kClipboardBlock = R"conf(# --- Clipboard ------------------------------------------------------------------
# tmux's own copies go out as OSC 52 (a pane's own never), which the window's
# terminal puts on the desktop's clipboard.
set -g set-clipboard external
bind -T copy-mode    MouseDragEnd1Pane send-keys -X copy-selection-and-cancel
bind -T copy-mode-vi MouseDragEnd1Pane send-keys -X copy-selection-and-cancel
bind -T copy-mode    Enter send-keys -X copy-selection-and-cancel
bind -T copy-mode-vi y     send-keys -X copy-selection-and-cancel
)conf";

// Contains "extended-keys off", the very text whose absence adds it, so a second run finds it and
// adds nothing. The other appended blocks keep the same rule.
constexpr std::string_view kExtendedKeysBlock = R"conf(# Shift+Enter arrives as a raw line feed; with extended keys tmux would
# re-encode it as a literal j.
set -s extended-keys off
)conf";

constexpr std::string_view kBorderBlock = R"conf(# Neutral pane dividers, the active one the same colour; re-pushed for the
# current theme at run time.
set -g pane-border-style "fg=#e5e5e5"
set -g pane-active-border-style "fg=#e5e5e5"
)conf";

// Followed by kDragBindings when appended. An older drag binding may stay further up in the file:
// tmux keeps the last binding read for a key, so the appended one wins.
constexpr std::string_view kCopyReleaseHead = R"conf(# --- Copy: include the release cell ---------------------------------------------
# A forward drag moves the cursor one cell right before the copy, so the copy
# matches the highlight; an empty selection never empties the clipboard.
)conf";

constexpr std::string_view kContinuumBlock = R"conf(# Keep tmux-continuum, if loaded, from saving and restoring this server.
set -g @continuum-save-interval '0'
set -g @continuum-restore 'off'
)conf";

// The drag guard that compared rows as strings and relative to the screen.
constexpr std::string_view kStringGuard =
    "#{||:#{>:#{copy_cursor_y},#{selection_start_y}},#{&&:#{==:#{copy_cursor_y},#{selection_start_y}},"
    "#{>:#{copy_cursor_x},#{selection_start_x}}}}";
// Counts the cursor's row from the top of the history: with history_size 100, scroll_position 10
// and copy_cursor_y 5 the row is 95, and a selection begun at row 90 is a forward drag. On the
// same row the columns decide. The e| forms compare as numbers; as strings "9" would come after
// "10".
constexpr std::string_view kNumericGuard =
    "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},"
    "#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},"
    "#{e|>:#{copy_cursor_x},#{selection_start_x}}}}";

// `text` without its trailing white space.
std::string_view conf_trim_end(std::string_view text) {
  // The trimmed view lies inside the text, so its end gives the cut while leading space is kept:
  // for "  a\n\n" it starts at 2, is 1 long, and the first 3 characters remain.
  const std::string_view inner = kit::trim_white_space(text);
  // White space alone returns early, so the pointer arithmetic below runs only on a view known to
  // lie in the text.
  if (inner.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(inner.data() + inner.size() - text.data()));
}

// Lines split at "\n", one trailing "\r" dropped from each; a final line feed
// ends the last line rather than starting an empty one.
std::vector<std::string_view> conf_lines(std::string_view text) {
  // "a\r\n\nb\n" gives "a", "" and "b". The views borrow from the text, so a caller must finish
  // joining before it changes that text.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

// Puts line feeds between lines only; whether the text ended with one is lost here, and the
// callers put it back.
std::string conf_join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Leaves exactly one empty line before the block, however much white space ended the text:
// "a\n\n\n" becomes "a\n\n" and then the block.
void conf_append(std::string& text, std::string_view block) {
  text = std::string(conf_trim_end(text)) + "\n\n" + std::string(block);
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again. `from` must not be empty: it would match at every position and the loop would not
// end.
void conf_replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Removes each line that mentions alternate-scroll unless it is a comment, so a user's note about
// the option survives.
void drop_alternate_scroll(std::string& text) {
  const auto live = [](std::string_view line) {
    return line.find("alternate-scroll") != std::string_view::npos &&
           !kit::trim_white_space(line).starts_with('#');
  };
  const std::vector<std::string_view> lines = conf_lines(text);
  std::vector<std::string_view> kept;
  for (const std::string_view line : lines)
    if (!live(line)) kept.push_back(line);
  // With nothing dropped the text stays byte for byte as it was, and the caller sees no change to
  // write.
  if (kept.size() == lines.size()) return;
  // The new string is complete before the assignment, which matters because the kept views still
  // point into the old text.
  text = std::string(conf_trim_end(conf_join(kept))) + "\n";
}

// Matches the whole trimmed line, so indentation does not matter but a differently spaced or
// extended line is left to the user. The text is rebuilt even without a match, which turns "\r\n"
// line ends into "\n".
void detach_on_destroy(std::string& text) {
  std::vector<std::string_view> lines = conf_lines(text);
  for (std::string_view& line : lines)
    if (kit::trim_white_space(line) == "set -g detach-on-destroy off") line = "set -g detach-on-destroy on";
  // Must be read before the text is overwritten, as the joined lines no longer tell whether the
  // last one was ended.
  const bool ended = text.ends_with('\n');
  text = conf_join(lines);
  if (ended) text += '\n';
}

// A pane's own OSC 52 would reach the window's clipboard, and tmux would
// answer a pane's query with its newest copy: the option set to "on" becomes
// "external", where only tmux's own copies go out.
void clipboard_external(std::string& text) {
  std::vector<std::string_view> lines = conf_lines(text);
  bool changed = false;
  for (std::string_view& line : lines) {
    if (kit::trim_white_space(line) == "set -g set-clipboard on") {
      line = "set -g set-clipboard external";
      changed = true;
    }
  }
  // Without a match the text is not rebuilt, unlike in detach_on_destroy.
  if (!changed) return;
  const bool ended = text.ends_with('\n');
  text = conf_join(lines);
  if (ended) text += '\n';
}

// Brings a file of any age up to date; a current file comes back unchanged.
std::string migrate_tmux_conf(std::string text) {
  // The order of these steps matters. Every test is a plain text search, so a commented-out
  // setting counts as present and is not added again. Each step leaves nothing for itself to do
  // next time, and that lets the caller compare the result with the input to decide on a write.
  drop_alternate_scroll(text);
  // Must run before the piped copies are rewritten: "pbcopy" still marks an older file that has
  // copy bindings of its own.
  if (text.find("pbcopy") == std::string::npos && text.find(kEscapeCopy) == std::string::npos)
    conf_append(text, kClipboardBlock);
  // These four replacements bring the older spellings to one, so the two after them need a single
  // pattern each. For example -cancel "pbcopy" first gains LC_ALL= LC_CTYPE=UTF-8, then matches
  // kPipedKeyCopy and ends as copy-selection-and-cancel. A pipe of the user's own around pbcopy
  // gets the prefix but stays a pipe.
  conf_replace_all(text, "| LC_CTYPE=UTF-8 pbcopy", "| LC_ALL= LC_CTYPE=UTF-8 pbcopy");
  conf_replace_all(text, "| pbcopy", "| LC_ALL= LC_CTYPE=UTF-8 pbcopy");
  conf_replace_all(text, "-cancel \"LC_CTYPE=UTF-8 pbcopy\"", "-cancel \"LC_ALL= LC_CTYPE=UTF-8 pbcopy\"");
  conf_replace_all(text, "-cancel \"pbcopy\"", "-cancel \"LC_ALL= LC_CTYPE=UTF-8 pbcopy\"");
  conf_replace_all(text, kPipedDragCopy, kEscapeCopy);
  conf_replace_all(text, kPipedKeyCopy, kEscapeCopy);
  detach_on_destroy(text);
  if (text.find("extended-keys off") == std::string::npos) conf_append(text, kExtendedKeysBlock);
  if (text.find("pane-active-border-style") == std::string::npos) conf_append(text, kBorderBlock);
  // Comes after the clipboard block, whose plain drag bindings lack the guard: appended later in
  // the file, the guarded ones take effect.
  if (text.find("copy_cursor_x") == std::string::npos)
    conf_append(text, std::string(kCopyReleaseHead) + std::string(kDragBindings));
  // A file with the string guard already mentions copy_cursor_x and so gets no new bindings; its
  // guard is corrected where it stands.
  conf_replace_all(text, kStringGuard, kNumericGuard);
  if (text.find("@continuum-save-interval '0'") == std::string::npos) conf_append(text, kContinuumBlock);
  clipboard_external(text);
  return text;
}

// A tmux.conf that links to the user's own file has that file's content
// replaced; the link stays.
std::expected<void, std::string> replace_conf(const std::filesystem::path& link, std::string_view bytes) {
  // The process id keeps temporary names apart between processes, the counter between threads and
  // calls within one.
  static std::atomic<unsigned> serial{0};
  std::error_code ec;
  // Resolves links first, so the temporary file lies beside the real file even when the link is in
  // another directory. If the path cannot be resolved, it is used as given.
  std::filesystem::path path = std::filesystem::canonical(link, ec);
  if (ec) path = link;
  const std::filesystem::path temp =
      path.parent_path() / fmt::format(".tmux.conf.tmp-{}-{}", ::getpid(), serial.fetch_add(1));
  auto replaced = kit::replace_through(path, temp, bytes);
  if (!replaced) return std::unexpected(kit::describe(replaced.error()));
  return {};
}

// Publishes the file in one step: the content is written and synced under a temporary name, and
// only then linked to the final one, so no reader meets a half-written tmux.conf.
std::expected<void, std::string> write_default_conf(const std::filesystem::path& dir, const std::filesystem::path& path) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path temp = dir / fmt::format(".tmux.conf.new-{}-{}", ::getpid(), serial.fetch_add(1));
  ::unlink(temp.c_str());
  // O_EXCL insists on creating the file, which is why a leftover of the same name is unlinked just
  // before.
  kit::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(kit::describe(kit::error_at(errno, "create", temp)));
  auto written = kit::write_all(fd.get(), default_tmux_conf(), temp);
  if (written) written = kit::sync_fd(fd.get(), temp);
  // A file another caller published meanwhile is kept: link refuses to replace it.
  if (written && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    written = std::unexpected(kit::error_at(errno, "link", path));
  }
  ::unlink(temp.c_str());
  // The temporary name is removed before this check, on success and failure alike; after a
  // successful link the content lives on under the final name.
  if (!written) return std::unexpected(kit::describe(written.error()));
  // Syncs the directory too, because the new name is an entry there and not part of the file's own
  // data.
  kit::sync_dir(dir);
  return {};
}

// Bytes that are not UTF-8 count as unreadable, so the callers log and leave such a file untouched
// instead of rewriting it.
std::optional<std::string> read_conf(const std::filesystem::path& path) {
  auto bytes = kit::read_regular_file(path);
  if (!bytes || !kit::valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Copies the lines outside the markers and appends the built-in block: "a", old block, "b" becomes
// "a\nb", an empty line and the block. Edits inside the block are lost at the next sync, edits
// outside it stay. Standing last, its bindings win over earlier ones for the same keys, and a text
// already in this form comes back unchanged.
std::string personal_keybindings_block(std::string_view text) {
  std::vector<std::string_view> kept;
  bool in_block = false;
  for (const std::string_view line : conf_lines(text)) {
    // Compares the whole line, so an indented marker is ordinary text. Several blocks are all
    // removed, since the scan goes on after each end marker.
    if (line == kBlockStart) {
      in_block = true;
    } else if (in_block) {
      if (line == kBlockEnd) in_block = false;
    } else {
      kept.push_back(line);
    }
  }
  const std::string rest(conf_trim_end(conf_join(kept)));
  // Avoids two leading line feeds when nothing but the block, or nothing at all, was there.
  if (rest.empty()) return std::string(kPersonalBlock);
  return rest + "\n\n" + std::string(kPersonalBlock);
}

ConfReload& launch_conf_reload() {
  // Never destroyed: a launch on a thread the exit does not join may still
  // read its hook while the program exits.
  static auto& reload = *new ConfReload;
  return reload;
}

void maybe_reload_running_tmux_server_once(const std::filesystem::path& conf,
                                           const std::function<void()>& repush_theme) {
  const transport::Transport local = transport::Transport::local();
  auto listed = tmux::run_tmux(local, {"-L", std::string(tmux::kSocketName), "list-sessions"});
  // list-sessions does not start a server, so asking has no side effect when none runs.
  if (!listed || !listed->success()) return;  // a server started later reads the file itself
  // Returns before the theme hook, since nothing was reloaded that could have reset the colours.
  if (!kit::valid_utf8(conf.native())) {
    applog::warn("tmux.conf path not UTF-8; skipping live reload", "");
    return;
  }
  // Sourcing runs the file's commands on top of the present state: a setting deleted from the file
  // keeps its value until the server ends.
  auto sourced = tmux::run_tmux(local, {"-L", std::string(tmux::kSocketName), "source-file", conf.native()});
  if (!sourced)
    applog::warn("failed to reload tmux.conf into running server:", sourced.error());
  else if (sourced->success())
    applog::info("synced tmux.conf into the running server (once per launch)", "");
  else
    applog::warn("`tmux source-file` returned non-zero reloading tmux.conf", "");
  // The reload restored the file's light borders: the current theme goes back on.
  if (repush_theme) repush_theme();
}

std::expected<std::filesystem::path, std::string> ensure_tmux_conf(const kit::AppHandle& app) {
  return ensure_tmux_conf(app, launch_conf_reload());
}

std::expected<std::filesystem::path, std::string> ensure_tmux_conf(const kit::AppHandle& app, ConfReload& reload) {
  auto resolved = kit::data_dir_path(app);
  if (!resolved) return std::unexpected("resolve data dir: " + resolved.error().describe());
  if (auto made = kit::make_dirs(*resolved, kit::kNewDirMode); !made)
    return std::unexpected("create data dir: " + kit::describe(made.error()));
  const std::filesystem::path path = *resolved / "tmux.conf";

  struct stat st {};
  // Exactly one branch runs: create, give up on an unreadable file, or migrate. Only a failed
  // creation is returned as an error, since an existing file can still be used in its older form.
  if (::stat(path.c_str(), &st) != 0) {
    if (auto written = write_default_conf(*resolved, path); !written)
      return std::unexpected("write default tmux.conf: " + written.error());
  } else if (auto text = read_conf(path); !text) {
    applog::warn("could not read tmux.conf to apply migrations", "");
  } else if (std::string migrated = migrate_tmux_conf(*text); migrated != *text) {
    if (auto written = replace_conf(path, migrated); !written)
      applog::warn("failed to write migrated tmux.conf:", written.error());
  }

  // Reads from disk again, so the block goes onto what the step above really left there, be it a
  // new default, a migrated text or the old one after a failed write.
  if (auto text = read_conf(path); !text) {
    applog::warn("could not read tmux.conf to sync personal keybindings", "");
  } else if (std::string synced = personal_keybindings_block(*text); synced != *text) {
    if (auto written = replace_conf(path, synced); !written)
      applog::warn("failed to sync personal keybindings into tmux.conf:", written.error());
  }

  // exchange hands back the earlier value, so of several callers at once just one sees false and
  // starts the thread. An early error return above leaves the flag clear for a later call; a
  // thread that cannot be started does not, and is not tried again in this launch.
  if (!reload.started.exchange(true)) {
    try {
      // The path and the hook are copied into the thread, which is detached and may outlive this
      // call. A hook set after this point is not seen.
      std::thread([conf = path, repush = reload.repush_theme] { maybe_reload_running_tmux_server_once(conf, repush); })
          .detach();
    } catch (const std::system_error& e) {
      // std::thread throws when the system has no thread to give; the file is in order by then, so
      // the path is still returned.
      applog::warn("failed to start the tmux.conf reload:", e.what());
    }
  }
  return path;
}

}  // namespace pty
