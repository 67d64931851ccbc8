#include "agents-plugin/hosts_and_terminals/host/probe.hpp"

#include <chrono>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "kit/utf8.hpp"

namespace host {

namespace {

constexpr std::string_view kProbeLabel = "host probe";
constexpr std::chrono::seconds kProbeBudget{90};
constexpr std::size_t kProbeStdoutCap = std::size_t{64} << 20;
constexpr std::size_t kProbeStderrCap = std::size_t{64} << 10;

// `command` (no single quote in it) run by a login shell whose standard input
// is a pipe holding only `command` again, never the rest of the script the
// caller is part of: a profile that reads a line gets that copy, and one that
// ends by starting another shell (`exec zsh`) hands it the copy to run, while
// an ordinary login shell runs its `-c` and leaves the pipe unread.
std::string login_shell_command(std::string_view command) {
  return fmt::format("printf '%s\\n' '{0}' 2>/dev/null | bash -lc '{0}'", command);
}

}  // namespace

std::string login_lookup_line(std::string_view key, std::string_view lookup) {
  // The login shell prints the line itself, after a newline of its own: what
  // its profile prints (a banner, "Now using node ...") stays on other lines.
  return login_shell_command(fmt::format("printf \"\\n{}=%s\\n\" \"$({})\"", key, lookup)) +
         " 2>/dev/null; true\n";
}

std::string probe_script(std::string_view git_host) {
  // A blank line first: what the shell's profile printed without a newline
  // of its own stays off the first fact's line.
  std::string s = "echo\n";
  s += "echo \"VANTORY_PROBE_HOME=$HOME\"\n";
  s += "echo \"VANTORY_PROBE_COWFS=$(stat -f -c %T \"$HOME/.vantory\" 2>/dev/null || echo absent)\"; true\n";
  s += "echo \"VANTORY_PROBE_UNAME=$(uname -sm 2>/dev/null)\"; true\n";
  s += login_lookup_line("VANTORY_PROBE_GIT", "command -v git");
  s += login_lookup_line("VANTORY_PROBE_NODE",
                         "export NVM_DIR=\"$HOME/.nvm\"; [ -s \"$NVM_DIR/nvm.sh\" ] && . \"$NVM_DIR/nvm.sh\" "
                         ">/dev/null 2>&1; command -v node");
  s += login_lookup_line("VANTORY_PROBE_TMUX", "command -v tmux");
  s += login_lookup_line("VANTORY_PROBE_MOSH", "command -v mosh-server");
  s += "echo \"VANTORY_PROBE_TMUX_VERSION=$(tmux -V 2>/dev/null)\"; true\n";
  s += login_lookup_line("VANTORY_PROBE_CLAUDE", "command -v claude");
  s += login_lookup_line("VANTORY_PROBE_MUSE", "command -v muse");
  s += login_lookup_line("VANTORY_PROBE_CODEX", "command -v codex");
  s += "echo \"VANTORY_PROBE_CODEX_AUTHED=$(" + login_shell_command("codex login status 2>&1") +
       " | grep -q '^Logged in' && echo 1 || echo 0)\"; true\n";
  s += fmt::format("ssh -n -o BatchMode=yes -o ConnectTimeout=5 -T git@{} </dev/null >/dev/null 2>&1\n", git_host);
  s += "echo \"VANTORY_PROBE_GITHUB_REACHABLE=$?\"; true\n";
  return s;
}

std::expected<ProbeReport, std::string> probe_host(const transport::Transport& transport) {
  auto command = transport.bash_stdin_command();
  if (!command) return std::unexpected(std::string("cannot probe a non-SSH transport"));
  subprocess::CaptureBudget budget;
  budget.timeout = kProbeBudget;
  budget.grace = std::chrono::seconds(2);
  budget.stdout_cap = kProbeStdoutCap;
  budget.stderr_cap = kProbeStderrCap;
  budget.keep_stderr_tail = true;
  const std::string script = probe_script();
  auto ran = transport::run_with_budget(*command, script, budget, kProbeLabel);
  if (!ran) {
    applog::warn("host_probe failed:", ran.error());
    return std::unexpected(std::move(ran.error()));
  }
  if (ran->stdout_truncated)
    return std::unexpected(
        fmt::format("host probe printed more output than is read ({} bytes kept)", ran->stdout_bytes.size()));
  if (ran->status.code() == 255) return ProbeReport{};
  const std::string text = kit::lossy_utf8(ran->stdout_bytes);
  ProbeReport report = parse_probe_output(text);
  report.cowfs = probe_cowfs(text);
  return report;
}

std::string loggable_box_path(const std::optional<std::string>& path, std::string_view home) {
  if (!path) return "none";
  if (!home.empty() && path->starts_with(home)) return fmt::format("~{}", path->substr(home.size()));
  return *path;
}

}  // namespace host
