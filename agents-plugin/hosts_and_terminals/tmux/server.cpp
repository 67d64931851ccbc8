#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::vector<std::string> tx_server(std::initializer_list<std::string_view> args) {
  std::vector<std::string> out{"-L", std::string(kSocketName)};
  for (const std::string_view a : args) out.emplace_back(a);
  return out;
}

std::string tx_exact(std::string_view name) { return "=" + std::string(name); }

// 255 is ssh's own failure (and a local tmux's, read alike).
CallOutcome tx_outcome(const spawn_gate::ExitStatus& status) {
  if (status.success()) return CallOutcome::Succeeded;
  if (status.code() == 255) return CallOutcome::TransportFailure;
  return CallOutcome::NonZero;
}

// A plain call: tmux within the plain runner's deadline, its whole output.
std::expected<subprocess::Output, std::string> tx_plain(const transport::Transport& box,
                                                        const std::vector<std::string>& args) {
  auto command = box.tmux_command(args);
  Blocking blocking;
  return blocking.output(command);
}

}  // namespace

std::expected<subprocess::Output, std::string> Blocking::output(spawn_gate::Command& command) {
  subprocess::CaptureBudget budget;
  budget.timeout = deadline_;
  budget.stdout_cap = 64 * 1024;
  budget.stderr_cap = 64 * 1024;
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run) return std::unexpected(run.error().describe());
  return subprocess::Output{run->status, std::move(run->stdout_bytes), std::move(run->stderr_bytes)};
}

std::string_view call_outcome_name(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Succeeded:
      return "succeeded";
    case CallOutcome::NonZero:
      return "nonZero";
    case CallOutcome::TransportFailure:
      return "transportFailure";
  }
  return "nonZero";
}

std::expected<spawn_gate::ExitStatus, std::string> run_tmux(const transport::Transport& box,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds deadline) {
  auto command = box.tmux_command(args);
  Blocking blocking(deadline);
  auto run = blocking.output(command);
  if (!run) return std::unexpected("run tmux: " + run.error());
  return run->status;
}

std::expected<bool, std::string> has_session(const transport::Transport& box, std::string_view name) {
  auto run = tx_plain(box, tx_server({"has-session", "-t", tx_exact(name)}));
  if (!run) return std::unexpected("invoke tmux has-session: " + run.error());
  return run->status.success();
}

std::expected<CallOutcome, std::string> probe_session(Exec& exec, const transport::Transport& box,
                                                      std::string_view name) {
  auto command = box.tmux_command(tx_server({"has-session", "-t", tx_exact(name)}));
  auto run = exec.output(command);
  if (!run) return std::unexpected("invoke tmux has-session (probe): " + run.error());
  return tx_outcome(run->status);
}

std::expected<CallOutcome, std::string> kill_session(const transport::Transport& box, std::string_view name) {
  auto run = box.run_tmux_control(tx_server({"kill-session", "-t", tx_exact(name)}));
  if (!run) return std::unexpected("invoke tmux kill-session: " + run.error());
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
  auto run = box.run_tmux_control(tx_server({"rename-session", "-t", tx_exact(old_name), new_name}));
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
  auto run = box.run_tmux_control(
      tx_server({"split-window", down ? "-v" : "-h", "-t", target, "-c", "#{pane_current_path}"}));
  if (!run) return std::unexpected("invoke tmux split-window: " + run.error());
  if (!run->status.success()) return std::unexpected(fmt::format("tmux split-window -t {} failed", target));
  return {};
}

std::expected<std::string, std::string> capture_active_pane(const transport::Transport& box, std::string_view name) {
  // "=NAME:" is the session's current window and its active pane: tmux 3.3
  // takes a bare "=NAME" for a session only, never for a pane.
  auto run = tx_plain(box, tx_server({"capture-pane", "-p", "-t", tx_exact(name) + ":"}));
  if (!run) return std::unexpected("invoke tmux capture-pane: " + run.error());
  if (!run->status.success())
    return std::unexpected(fmt::format("capture-pane({}) returned non-zero \u2014 session gone?", name));
  return kit::lossy_utf8(run->stdout_bytes);
}

std::expected<std::string, std::string> new_session(Exec& exec, const transport::Transport& box,
                                                    const NewSession& s) {
  auto command = box.tmux_command(tx_server({"-f", s.conf, "new-session", "-d", "-x", std::to_string(s.width), "-y",
                                             std::to_string(s.height), "-s", s.name, "-c", s.dir, "-P", "-F",
                                             "#{pane_id}", s.program, "-c", s.command}));
  auto run = exec.output(command);
  if (!run) return std::unexpected("invoke tmux new-session -d: " + run.error());
  if (!run->status.success())
    return std::unexpected(fmt::format("tmux new-session -d for {} failed: {}", s.name,
                                       transport::output_tail_line(run->stderr_bytes)));
  const std::string_view pane = kit::trim_white_space(run->stdout_bytes);
  if (pane.empty()) return std::unexpected(fmt::format("tmux new-session -d for {} returned no pane id", s.name));
  return std::string(pane);
}

std::expected<void, std::string> run_labeled(const transport::Transport& box, const std::vector<std::string>& argv,
                                             std::string_view label) {
  auto run = box.run_tmux_control(argv);
  if (!run) return std::unexpected(fmt::format("invoke tmux {}: {}", label, run.error()));
  if (!run->status.success()) return std::unexpected(fmt::format("tmux {} failed", label));
  return {};
}

std::vector<std::string> split_step(std::string_view flag, std::uint8_t percent, std::string_view target,
                                    std::string_view dir) {
  return {"split-window", std::string(flag), "-l", std::to_string(percent) + "%", "-t", std::string(target), "-c",
          std::string(dir)};
}

std::vector<std::string> split_window_argv(std::string_view flag, std::uint8_t percent, std::string_view target,
                                           std::string_view dir) {
  std::vector<std::string> out{"-L", std::string(kSocketName)};
  auto step = split_step(flag, percent, target, dir);
  out.insert(out.end(), std::make_move_iterator(step.begin()), std::make_move_iterator(step.end()));
  return out;
}

std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = kit::trim_white_space(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace tmux

namespace pty {

std::string_view default_tmux_conf() {
  static constexpr std::string_view kText = R"conf(# Configuration of Vantory's own tmux server (socket "vantory"), not of your
# personal tmux server. Vantory writes this file to its data directory on
# first launch; edit it here: later launches do not overwrite it.

# --- Display --------------------------------------------------------------------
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

# --- Input ----------------------------------------------------------------------
# The web terminal forwards the wheel as mouse events: tmux scrolls its own scrollback.
set -g mouse on
set -sg escape-time 10
# Shift+Enter arrives as a raw line feed.
set -s extended-keys off
# Focus reports made Claude Code re-render its prompt on re-attach.
set -g focus-events off

# --- Clipboard ------------------------------------------------------------------
set -g set-clipboard on
# Force the clipboard selector c in OSC 52 (the only one mosh 1.4 relays).
set -ga terminal-overrides ",*:Ms=\\E]52;c%p1%.0s;%p2%s\\7"
# A drag copies the cell under the pointer at release too.
bind -T copy-mode MouseDragEnd1Pane {
  if-shell -F "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{e|>:#{copy_cursor_x},#{selection_start_x}}}}" {
    send-keys -X cursor-right
    send-keys -X copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy'
  } {
    send-keys -X copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy'
  }
}
bind -T copy-mode-vi MouseDragEnd1Pane {
  if-shell -F "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{e|>:#{copy_cursor_x},#{selection_start_x}}}}" {
    send-keys -X cursor-right
    send-keys -X copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy'
  } {
    send-keys -X copy-pipe-and-cancel 'b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy'
  }
}
# Keyboard copies always have a selection and pipe directly.
bind -T copy-mode    Enter send-keys -X copy-pipe-and-cancel "LC_ALL= LC_CTYPE=UTF-8 pbcopy"
bind -T copy-mode-vi y     send-keys -X copy-pipe-and-cancel "LC_ALL= LC_CTYPE=UTF-8 pbcopy"

# --- Sessions -------------------------------------------------------------------
# tmux owns scrollback (the web terminal keeps none).
set -g history-limit 50000
# A destroyed agent session ends its pty client.
set -g detach-on-destroy on
# Keep tmux-continuum, if loaded, from saving and restoring this server.
set -g @continuum-save-interval '0'
set -g @continuum-restore 'off'

# >>> vantory personal keybindings >>>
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
  return kText;
}

std::expected<std::filesystem::path, std::string> ensure_tmux_conf(const kit::AppHandle& app) {
  auto resolved = kit::data_dir_path(app);
  if (!resolved) return std::unexpected("resolve data dir: " + resolved.error().describe());
  if (auto made = kit::make_dirs(*resolved, kit::kNewDirMode); !made)
    return std::unexpected("create data dir: " + kit::describe(made.error()));
  const std::filesystem::path path = *resolved / "tmux.conf";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;

  const std::filesystem::path temp = *resolved / (".tmux.conf.tmp-" + std::to_string(::getpid()));
  ::unlink(temp.c_str());
  kit::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected("write default tmux.conf: " + kit::describe(kit::error_at(errno, "create", temp)));
  auto written = kit::write_all(fd.get(), default_tmux_conf(), temp);
  if (written) written = kit::sync_fd(fd.get(), temp);
  // A file another caller published meanwhile is kept: link refuses to replace it.
  if (written && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    written = std::unexpected(kit::error_at(errno, "link", path));
  }
  ::unlink(temp.c_str());
  if (!written) return std::unexpected("write default tmux.conf: " + kit::describe(written.error()));
  kit::sync_dir(*resolved);
  return path;
}

}  // namespace pty
