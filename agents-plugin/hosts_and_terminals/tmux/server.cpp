#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kit/capture.hpp"
#include "kit/posix_file.hpp"

namespace tmux {

std::expected<spawn_gate::ExitStatus, std::string> run_tmux(const transport::Transport& box,
                                                             const std::vector<std::string>& args) {
  auto command = box.tmux_command(args);
  subprocess::CaptureBudget budget;
  budget.timeout = kTmuxRunDeadline;
  budget.stdout_cap = 64 * 1024;
  budget.stderr_cap = 64 * 1024;
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run) return std::unexpected("run tmux: " + run.error().describe());
  return run->status;
}

std::expected<bool, std::string> has_session(const transport::Transport& box, std::string_view name) {
  auto status = run_tmux(box, {"-L", std::string(kSocketName), "has-session", "-t", "=" + std::string(name)});
  if (!status) return std::unexpected(std::move(status).error());
  return status->success();
}

std::expected<void, std::string> kill_session(const transport::Transport& box, std::string_view name) {
  auto status = run_tmux(box, {"-L", std::string(kSocketName), "kill-session", "-t", "=" + std::string(name)});
  if (!status) return std::unexpected(std::move(status).error());
  if (!status->success()) return std::unexpected("tmux kill-session " + std::string(name) + " " + status->describe());
  return {};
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
