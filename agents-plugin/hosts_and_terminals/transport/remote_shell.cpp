/*
 * Runs scripts and writes files on a remote host or in a WSL distribution, and reads what the
 * probe script printed there. Scripts go to a remote bash on its standard input under a time
 * budget and an output cap; file content takes the same channel, so there the shell command
 * travels as an argument. Across the script runners exit code 255 means that the host was not
 * reached, and cut output is an error rather than a short answer. Failures come back as text in
 * std::expected, with remote error output passed through output_detail first. The probe parsers at
 * the end work on text alone and start nothing.
 */
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell_lines.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/forwards.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace host {

namespace {

constexpr std::string_view kShellNotRemote = "cannot probe a non-SSH transport";
// shell_wsl_outcome recognises exit code 255 by comparing with this text, so in shell_run no other
// failure may use it.
constexpr std::string_view kShellUnreachable = "host is unreachable over SSH";

// Works from the error text because the exit status is gone by now. A script that exited with 3
// counts as "ok", since shell_run answers it with its output.
std::string shell_wsl_outcome(const std::expected<std::string, std::string>& result) {
  if (result) return "ok";
  const std::string& e = result.error();
  if (e.find("os error 2") != std::string::npos || e.find("cannot find the file") != std::string::npos)
    return "wslMissing";
  if (e == kShellUnreachable) return "exit:255";
  return "exit:timeout";
}

// Shared by the whole-output and the line-wise runner. The checks run in order: start or time
// failure, 255, cut output, and last a non-zero exit, which only warns.
std::expected<std::string, std::string> shell_run(const transport::Transport& transport, std::string_view script,
                                                  std::chrono::milliseconds budget, std::size_t stdout_cap,
                                                  const subprocess::StdoutSink& on_stdout = {}) {
  std::optional<spawn_gate::Command> command = transport.bash_stdin_command();
  if (!command) return std::unexpected(std::string(kShellNotRemote));
  subprocess::CaptureBudget caps = transport::remote_budget(budget);
  // Replaces just the output cap; the other limits stay as remote_budget set them.
  caps.stdout_cap = stdout_cap;
  // A default-constructed sink tests false, which selects the plain run.
  auto captured = on_stdout ? transport::run_with_budget_streaming(*command, script, caps, "remote shell", on_stdout)
                            : transport::run_with_budget(*command, script, caps, "remote shell");
  if (!captured) return std::unexpected(std::move(captured.error()));
  // A script that itself ends with 255 cannot be told from ssh's own failure, so its output is
  // dropped: "echo came; exit 255" gives the error, not "came".
  if (captured->status.code() == 255) return std::unexpected(std::string(kShellUnreachable));
  if (captured->stdout_truncated) {
    return std::unexpected(
        fmt::format("remote shell printed more output than is read ({} bytes kept)", captured->stdout_bytes.size()));
  }
  // The caller still gets the output and cannot see the exit code. Code that needs it uses
  // run_remote_capped.
  if (!captured->status.success()) {
    applog::warn("remote shell non-zero exit",
                 fmt::format("code={} stderr={}", transport::exit_code_text(captured->status),
                             transport::output_detail(captured->stderr_bytes, captured->stderr_truncated)));
  }
  // Converts the collected output as a whole, so a character that arrived in two pieces is not
  // damaged. Bytes that are no UTF-8 are replaced.
  return kit::lossy_utf8(captured->stdout_bytes);
}

}  // namespace

std::expected<std::string, std::string> run_remote_shell_within(const transport::Transport& transport,
                                                                std::string_view script,
                                                                std::chrono::milliseconds budget) {
  return run_remote_shell_within(transport, script, budget, transport::remote_budget(budget).stdout_cap);
}

// Only WSL runs are timed in the log and have their line ends folded; output from other transports
// is returned as shell_run gave it.
std::expected<std::string, std::string> run_remote_shell_within(const transport::Transport& transport,
                                                                std::string_view script,
                                                                std::chrono::milliseconds budget,
                                                                std::size_t stdout_cap) {
  const auto start = std::chrono::steady_clock::now();
  auto result = shell_run(transport, script, budget, stdout_cap);
  if (transport.is_wsl()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    applog::info("transport.wsl", fmt::format("op=script outcome={} dur_ms={}", shell_wsl_outcome(result), ms.count()));
    if (result) {
      std::string out;
      out.reserve(result->size());
      for (std::size_t i = 0; i < result->size(); ++i) {
        // Drops a carriage return only directly before a line feed: "a\r\nb\r" becomes "a\nb\r",
        // and "\r\r\n" becomes "\r\n".
        if ((*result)[i] == '\r' && i + 1 < result->size() && (*result)[i + 1] == '\n') continue;
        out.push_back((*result)[i]);
      }
      *result = std::move(out);
    }
  }
  return result;
}

// Calls on_line while the script is still running, so lines may already have been handed out when
// the run fails in the end. Each line is raw bytes without its line feed, and the view is valid
// only during the call because it points into `pending`.
std::expected<std::string, std::string> run_remote_shell_lines(const transport::Transport& transport,
                                                               std::string_view script,
                                                               std::chrono::milliseconds budget,
                                                               const std::function<void(std::string_view)>& on_line) {
  std::string pending;
  const subprocess::StdoutSink sink = [&](std::string_view chunk) {
    pending.append(chunk);
    std::size_t from = 0;
    // Output arrives cut at arbitrary places. With "tw" pending and "o\n\nthree" arriving, this
    // hands out "two" and an empty line and leaves "three".
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', from)) {
      on_line(std::string_view(pending).substr(from, nl - from));
      from = nl + 1;
    }
    // Erasing once after the loop keeps `from` and the views right while lines are handed out, and
    // moves the rest only once per chunk.
    pending.erase(0, from);
  };
  auto result = shell_run(transport, script, budget, transport::remote_budget(budget).stdout_cap, sink);
  // A last line without a line feed is handed out only when the run succeeded; after a failure it
  // may be a fragment.
  if (result && !pending.empty()) on_line(pending);
  return result;
}

// Unlike shell_run it hands the exit code and the error detail to the caller instead of logging
// them. The code is empty when a signal ended the run.
std::expected<RemoteShellResult, std::string> run_remote_capped(spawn_gate::Command& command,
                                                                std::optional<std::string_view> stdin_bytes,
                                                                const subprocess::CaptureBudget& options) {
  auto captured = transport::run_with_budget(command, stdin_bytes, options, "remote shell");
  if (!captured) return std::unexpected(std::move(captured.error()));
  if (captured->status.code() == 255) return std::unexpected(std::string(kShellUnreachable));
  if (captured->stdout_truncated) {
    return std::unexpected(
        fmt::format("remote shell printed more output than is read ({} bytes kept)", captured->stdout_bytes.size()));
  }
  return RemoteShellResult{kit::lossy_utf8(captured->stdout_bytes), captured->status.code(),
                           transport::output_detail(captured->stderr_bytes, captured->stderr_truncated)};
}

namespace {

// The exit code of the write command when the temporary file did not get all
// of the content (the remote `cat` ended early): no program of the command
// exits with it.
constexpr int kShellShortWrite = 75;

// Writes standard input to a temporary file beside `path`, checks that all
// `size` bytes arrived, sets the mode and moves it over `path`; any failure
// removes the temporary.
std::string shell_write_command(std::string_view parent, std::string_view path, std::size_t size,
                                std::string_view mode) {
  // The quoted path and the bare .XXXXXX join into one shell word, so mktemp creates the file in
  // the target's own folder and mv can replace the target by a rename. The status is saved in `s`
  // before rm, which would overwrite it. Doubled braces are fmt's escape for single ones. The size
  // and the mode go in unquoted, so they must stay plain numbers.
  const std::string q_path = transport::shell_quote(path);
  return fmt::format(
      "mkdir -p {} && t=$(mktemp {}.XXXXXX) || exit; "
      "cat > \"$t\" || {{ s=$?; rm -f \"$t\"; exit $s; }}; "
      "[ \"$(wc -c < \"$t\")\" -eq {} ] || {{ rm -f \"$t\"; exit {}; }}; "
      "chmod {} \"$t\" && mv -f \"$t\" {} || {{ s=$?; rm -f \"$t\"; exit $s; }}",
      transport::shell_quote(parent), q_path, size, kShellShortWrite, mode, q_path);
}

}  // namespace

std::expected<void, std::string> materialize_remote_bytes(const transport::Transport& transport,
                                                          std::string_view path, std::string_view content,
                                                          bool executable) {
  const std::size_t slash = path.find_last_of('/');
  // The path needs a slash and at least one other character: "name" and "/" are refused, "/name"
  // is accepted.
  const bool has_parent = slash != std::string_view::npos && path.find_first_not_of('/') != std::string_view::npos;
  if (!has_parent || !kit::valid_utf8(path)) return std::unexpected(std::string("remote path is not valid UTF-8"));
  std::string_view parent = path.substr(0, slash);
  // For "/name" the part before the slash is empty, and mkdir needs a real folder name.
  if (parent.empty()) parent = "/";
  const std::string_view mode = executable ? "755" : "644";
  std::optional<spawn_gate::Command> command =
      transport.command({"bash", "-c", shell_write_command(parent, path, content.size(), mode)});
  if (!command) return std::unexpected(std::string(kShellNotRemote));
  const auto start = std::chrono::steady_clock::now();
  // Standard input carries the content, up to ten minutes long. The command was given
  // content.size() in bytes, so both must come from the same view.
  auto captured = transport::run_with_budget(*command, content, transport::remote_budget(std::chrono::seconds(600)),
                                             "remote file write");
  if (!captured) return std::unexpected(std::move(captured.error()));
  // Logged before the exit code is judged, so failed writes are recorded too.
  if (transport.is_wsl()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    applog::info("transport.wsl",
                 fmt::format("op=write outcome={} dur_ms={}",
                             transport::wsl_outcome(captured->status, kit::lossy_utf8(captured->stderr_bytes)),
                             ms.count()));
  }
  // This code means that the remote byte count did not match. It is kept out of the general
  // failure below because no program wrote an error text for it.
  const bool short_write = captured->status.code() == kShellShortWrite;
  if (!captured->status.success() && !short_write) {
    return std::unexpected(fmt::format("failed to write remote file (exit {}): {}",
                                       transport::exit_code_text(captured->status),
                                       transport::output_detail(captured->stderr_bytes, captured->stderr_truncated)));
  }
  // Two checks are needed. stdin_complete notices content that could not all be sent, but a short
  // text can sit in the pipe unread and still count as sent; only the remote byte count catches
  // that.
  if (short_write || !captured->stdin_complete)
    return std::unexpected(std::string("failed streaming file content over ssh"));
  return {};
}

// The three path helpers join with POSIX rules whatever this computer uses, and a slash at the end
// of the base makes no difference.
std::string remote_tmux_conf_path(std::string_view base_root) {
  return transport::remote_path_join(transport::PathStyle::Posix, base_root, {"support", "tmux.conf"});
}

std::string remote_hook_script_path(std::string_view base_root) {
  return transport::remote_path_join(transport::PathStyle::Posix, base_root, {"support", "vantory-claude-hooks.sh"});
}

std::string remote_settings_path(std::string_view base_root) {
  return transport::remote_path_join(transport::PathStyle::Posix, base_root,
                                     {"support", "vantory-hooks-settings.json"});
}

std::optional<std::filesystem::path> local_claude_dir() {
  std::optional<std::string> home;
  {
    // getenv returns a pointer into the environment, which a change by another thread could
    // invalidate, so the value is copied while the lock is held.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* h = ::getenv("HOME")) home = h;
  }
  if (!home) return std::nullopt;
  std::filesystem::path dir = std::filesystem::path(*home) / ".claude";
  std::error_code ec;
  // Follows symbolic links, so a link to a folder counts and a plain file does not. With the error
  // code argument a failed lookup also ends here instead of throwing.
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::expected<void, std::string> rsync_claude_subset(const std::filesystem::path& control_path,
                                                     std::string_view destination, std::string_view remote_home,
                                                     const std::filesystem::path& local_claude,
                                                     std::chrono::seconds budget) {
  spawn_gate::Command rsync = spawn_gate::command("rsync");
  // rsync takes the first filter that matches, so the closing "- *" must stay last. The leading
  // slash ties a name to the top of the copied folder: sub/statusline.sh is left out. The slash
  // after the local folder copies its contents rather than the folder itself.
  rsync.arg("-az")
      .args(transport::rsync_master_args(control_path))
      .args({"--filter=+ /skills/***", "--filter=+ /plugins/***", "--filter=+ /statusline.sh", "--filter=- *",
             kit::lossy_utf8(local_claude.native()) + "/",
             fmt::format("{}:{}/", destination, fmt::format("{}/.claude", remote_home))});
  auto ran = transport::run_with_budget(rsync, std::nullopt, transport::remote_budget(budget), "rsync");
  if (!ran) return std::unexpected(std::move(ran.error()));
  // The copy is optional to the caller: a non-zero exit, even from an unreachable host, warns and
  // still succeeds. Only a run that could not be carried out is an error.
  if (!ran->status.success())
    applog::warn("rsync ~/.claude subset exited non-zero", "code=" + transport::exit_code_text(ran->status));
  return {};
}

namespace {

bool probe_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view probe_trim(std::string_view text) { return kit::trim_white_space(text); }

// Calls `each` with every line of `output` (split at line feeds, a trailing
// carriage return dropped) until it answers false.
template <class Each>
void probe_lines(std::string_view output, Each each) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(start, nl - start);
    // After a last line without a line feed this is one past the end, which stops the loop. Output
    // that ends in a line feed yields no extra empty line.
    start = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!each(line)) return;
  }
}

bool cowfs_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == '_';
}

// A key printed with nothing after it thus reads as not found, never as an empty text.
std::optional<std::string> probe_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// A program's path: absolute or none, so a word a login profile printed is
// never taken for a program.
std::optional<std::string> probe_path(std::string_view value) {
  return value.starts_with('/') ? probe_value(value) : std::nullopt;
}

// The next run of non-blank characters at or after `i`; empty at the end.
std::string_view probe_word(std::string_view text, std::size_t& i) {
  while (i < text.size() && probe_blank(text[i])) ++i;
  const std::size_t start = i;
  while (i < text.size() && !probe_blank(text[i])) ++i;
  // At the end of the text `start` equals its size, which substr accepts and answers with an empty
  // view.
  return text.substr(start, i - start);
}

// A run of 1 or more decimal digits that fits 32 bits, advancing `i`.
std::optional<std::uint32_t> probe_number(std::string_view text, std::size_t& i) {
  std::uint64_t n = 0;
  const std::size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after each digit, so the 64-bit `n` cannot overflow itself: 4294967295 passes and
    // 4294967296 is refused.
    if (n > 0xFFFFFFFFull) return std::nullopt;
    ++i;
  }
  if (i == start) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// Answers true only for a version that was read and is below 3.3: "tmux 3.2a" gives 3 and 2, so
// true, and "tmux 3.10" gives 10, so false. Text without a leading "number.number", such as "tmux
// next-3.4", is not counted as below.
bool tmux_below_floor(std::string_view version) {
  std::string_view v = probe_trim(version);
  if (v.size() > 3 && v.starts_with("tmux")) v = probe_trim(v.substr(4));
  std::size_t i = 0;
  const auto major = probe_number(v, i);
  if (!major || i >= v.size() || v[i] != '.') return false;
  ++i;
  const auto minor = probe_number(v, i);
  if (!minor) return false;
  return *major < 3 || (*major == 3 && *minor < 3);
}

ProbeReport parse_probe_output(std::string_view output) {
  ProbeReport report;
  probe_lines(output, [&report](std::string_view line) {
    // Splits at the first equals sign, so a value may hold more of them. The key must match in
    // full, which passes over banner lines; when a key comes twice, the later line wins.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = probe_trim(line.substr(eq + 1));
    if (key == "VANTORY_PROBE_HOME") {
      report.home = probe_value(value);
    } else if (key == "VANTORY_PROBE_UNAME") {
      // An empty value keeps what an earlier line may have set.
      if (value.empty()) return true;
      std::size_t i = 0;
      // The order matters because both calls advance `i`: "Linux x86_64" gives the system first,
      // then the architecture.
      report.os = probe_value(probe_word(value, i));
      report.arch = probe_value(probe_word(value, i));
    } else if (key == "VANTORY_PROBE_GIT") {
      report.git_path = probe_path(value);
    } else if (key == "VANTORY_PROBE_NODE") {
      report.node_path = probe_path(value);
    } else if (key == "VANTORY_PROBE_TMUX") {
      report.tmux_path = probe_path(value);
    } else if (key == "VANTORY_PROBE_MOSH") {
      report.mosh_path = probe_path(value);
    } else if (key == "VANTORY_PROBE_TMUX_VERSION") {
      report.tmux_version = probe_value(value);
    } else if (key == "VANTORY_PROBE_CLAUDE") {
      report.claude_path = probe_path(value);
    } else if (key == "VANTORY_PROBE_MUSE") {
      report.muse_path = probe_path(value);
    } else if (key == "VANTORY_PROBE_CODEX") {
      report.codex_path = probe_path(value);
    } else if (key == "VANTORY_PROBE_CODEX_AUTHED") {
      report.codex_authed = value == "1";
    } else if (key == "VANTORY_PROBE_GITHUB_REACHABLE") {
      report.github_reachable = value == "1";
    }
    return true;
  });
  report.tmux_below_floor = report.tmux_version && tmux_below_floor(*report.tmux_version);
  // Set for every input, even an empty one, so call this only with the output of a run that
  // succeeded.
  report.reachable = true;
  return report;
}

std::string probe_cowfs(std::string_view output) {
  constexpr std::string_view kMarker = "VANTORY_PROBE_COWFS";
  std::string word = "unknown";
  probe_lines(output, [&](std::string_view line) {
    // The size is compared first so that the character after the marker exists. Requiring "="
    // there rejects longer keys that begin with the marker.
    if (line.size() <= kMarker.size() || !line.starts_with(kMarker) || line[kMarker.size()] != '=') return true;
    const std::string_view value = probe_trim(line.substr(kMarker.size() + 1));
    // An unsuitable value does not end the search. The first line with 1 to 32 allowed characters
    // wins, unlike in parse_probe_output, and without one the answer stays "unknown".
    if (value.empty() || value.size() > 32 || !std::all_of(value.begin(), value.end(), cowfs_char)) return true;
    word = std::string(value);
    return false;
  });
  return word;
}

// Both names are compared exactly, so "linux" gives no target. The two spellings of each
// architecture lead to the same one.
std::optional<std::string> engine_target_triple(const std::optional<std::string>& os,
                                                const std::optional<std::string>& arch) {
  if (!os || !arch || *os != "Linux") return std::nullopt;
  if (*arch == "x86_64" || *arch == "amd64") return std::string("x86_64-unknown-linux-musl");
  if (*arch == "aarch64" || *arch == "arm64") return std::string("aarch64-unknown-linux-musl");
  return std::nullopt;
}

}  // namespace host

namespace remote_seed {

// Sends the script as shell_run does, but a non-zero exit comes back as exit_code, and WSL output
// is neither logged nor folded here.
std::expected<host::RemoteShellResult, std::string> run_remote_script(const transport::Transport& transport,
                                                                      std::string_view script,
                                                                      std::chrono::milliseconds budget) {
  std::optional<spawn_gate::Command> command = transport.bash_stdin_command();
  if (!command) return std::unexpected(std::string("remote seed requires an SSH transport"));
  return host::run_remote_capped(*command, script, transport::remote_budget(budget));
}

}  // namespace remote_seed
