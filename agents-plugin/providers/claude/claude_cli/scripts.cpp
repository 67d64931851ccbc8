/*
 * Builds the bash scripts that look up and install a program version, and reads back what they
 * print. The scripts answer in NAME=value marker lines on standard output, which marker_value
 * picks out from whatever else a shell or installer prints. read_prelude fills the shell variable
 * v, which read_script echoes and install_script compares with the target. locked_install_script
 * puts the locking in front of install_script, and report_install_outcome turns the markers into
 * success or an error text.
 */
#include "agents-plugin/providers/claude/claude_cli/scripts.hpp"

#include <fmt/format.h>

#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace claude_cli {

namespace {

// Leaves v empty when nothing answers. Without a recorded path the loop gets '' as its first
// candidate, which the -n test skips. The login shell comes last because it finds programs that
// only the user's profile puts on PATH.
std::string read_prelude(const std::optional<std::string>& claude_path) {
  const std::string path = claude_path ? transport::shell_quote(*claude_path) : std::string("''");
  return "v=''\n"
         "for c in " + path + " \"$HOME/.local/bin/claude\"; do\n"
         "  if [ -n \"$c\" ] && [ -x \"$c\" ]; then\n"
         "    v=$(DISABLE_AUTOUPDATER=1 \"$c\" --version 2>/dev/null | head -n 1)\n"
         "    [ -n \"$v\" ] && break\n"
         "  fi\n"
         "done\n"
         "[ -n \"$v\" ] || v=$(bash -lc 'DISABLE_AUTOUPDATER=1 claude --version' 2>/dev/null | head -n 1)\n";
}

}  // namespace

// The views point into `text`, which must outlive them. Empty lines are kept, but a final newline
// adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The rest of the first line that starts with `marker` and "=".
std::optional<std::string_view> marker_value(const std::vector<std::string_view>& lines, std::string_view marker) {
  for (std::string_view line : lines) {
    // Requiring "=" right after the marker keeps a longer name with the same beginning from
    // matching; the size test makes that index valid.
    if (line.size() > marker.size() && line.starts_with(marker) && line[marker.size()] == '=') {
      return line.substr(marker.size() + 1);
    }
  }
  return std::nullopt;
}

std::string read_script(const std::optional<std::string>& claude_path) {
  return read_prelude(claude_path) + "echo \"VANTORY_CLAUDE_VERSION=$v\"; true\n";
}

std::optional<CliVersion> version_from_marker(std::string_view stdout_text) {
  // Kept in a local because `value` below is a view into it.
  const std::string text = kit::lossy_utf8(stdout_text);
  const auto value = marker_value(lines_of(text), "VANTORY_CLAUDE_VERSION");
  if (!value) return std::nullopt;
  return version_from_output(*value);
}

std::string install_script(const CliVersion& target, const std::optional<std::string>& claude_path,
                           std::string_view installer_url) {
  std::string out = read_prelude(claude_path);
  // Cuts at the first space: "2.0.10 (Claude Code)" becomes "2.0.10".
  out += "cur=\"${v%% *}\"\n";
  out += "target=" + transport::shell_quote(target.text()) + "\n";
  // Sorts both versions by numeric fields and skips the install if the current one comes last.
  // With 2.0.9 and target 2.0.12 the last is 2.0.12, so the install goes on; plain text order
  // would put 2.0.9 last. Equal versions skip too.
  out +=
      "if [ -n \"$cur\" ] && [ \"$(printf '%s\\n%s\\n' \"$cur\" \"$target\" | sort -t. -k1,1n -k2,2n -k3,3n | tail -n 1)\" "
      "= \"$cur\" ]; then\n"
      "  echo \"VANTORY_CLAUDE_ALREADY=$cur\"\n"
      "  echo \"VANTORY_CLAUDE_INSTALL_EXIT=0\"\n"
      "  exit 0\n"
      "fi\n"
      "set -o pipefail\n";
  // Relies on the pipefail set just before: if curl fails, bash reads an empty script and exits 0,
  // which would otherwise pass for a successful install.
  out += "out=$(curl -fsSL " + transport::shell_quote(installer_url) + " | bash -s -- \"$target\" 2>&1)\n";
  // $? must be read first, before another command replaces it. The installer's tail goes to
  // standard error, which keeps standard output for the markers.
  out +=
      "code=$?\n"
      "printf '%s\\n' \"$out\" | tail -n 5 >&2\n"
      "echo \"VANTORY_CLAUDE_INSTALL_EXIT=$code\"\n";
  return out;
}

std::string locked_install_script(const CliVersion& target, const std::optional<std::string>& claude_path,
                                  std::string_view installer_url, std::chrono::seconds lock_wait) {
  const long long wait = lock_wait.count();
  // Descriptor 9 stays open in the shell, so the lock lasts until the script's processes have
  // ended. Appending creates the file without emptying it.
  std::string out =
      "mkdir -p \"$HOME/.cache/vantory\"\n"
      "exec 9>>\"$HOME/.cache/vantory/claude-cli-update.lock\"\n"
      "if command -v flock >/dev/null 2>&1; then\n";
  out += fmt::format("  flock -w {} 9 || {{ echo \"VANTORY_CLAUDE_INSTALL_EXIT=busy\"; exit 0; }}\n", wait);
  out += "elif command -v perl >/dev/null 2>&1; then\n";
  // Perl opens the inherited descriptor 9 itself, so the lock belongs to the shell's open file and
  // survives perl's exit. It tries every 2 seconds; a failure to open the descriptor also ends as
  // busy.
  out += fmt::format(
      "  perl -MFcntl=:flock -e 'open(my $f, \">&=\", 9) or exit 2; my $t = time; until (flock($f, LOCK_EX | "
      "LOCK_NB)) {{ exit 1 if time - $t > {}; sleep 2 }}' || {{ echo \"VANTORY_CLAUDE_INSTALL_EXIT=busy\"; exit 0; }}\n",
      wait);
  out +=
      "else\n"
      "  echo \"VANTORY_CLAUDE_LOCK=none\"\n"
      "fi\n";
  // The version check runs under the lock, so an updater that waited for another one sees the
  // version just installed and skips its own install.
  return out + install_script(target, claude_path, installer_url);
}

std::expected<void, std::string> report_install_outcome(std::string_view device_key, const subprocess::Output& output) {
  const std::string text = kit::lossy_utf8(output.stdout_bytes);
  const std::vector<std::string_view> lines = lines_of(text);
  const std::string key = enginelog::value(device_key);
  for (std::string_view line : lines) {
    if (line == "VANTORY_CLAUDE_LOCK=none") {
      applog::warn("claude_cli.install_unlocked", fmt::format("device={} reason=no_flock_or_perl", key));
      break;
    }
  }
  std::string error;
  // The marker decides, not the script's exit status, which is 0 for the busy case as well.
  if (const auto exit = marker_value(lines, "VANTORY_CLAUDE_INSTALL_EXIT")) {
    const std::string_view value = trimmed(*exit);
    if (value == "0") {
      if (const auto already = marker_value(lines, "VANTORY_CLAUDE_ALREADY")) {
        applog::info("claude_cli.install_skipped", fmt::format("device={} reason=already_current version={}", key,
                                                               enginelog::value(trimmed(*already))));
      }
      return {};
    }
    // 137 is 128 + 9, the shell's status for a process ended by SIGKILL, read here as the system
    // running out of memory.
    if (value == "busy") {
      error = std::string(kBusyText);
    } else if (value == "137") {
      error = "The installer ran out of memory";
    } else {
      error = fmt::format("The installer exited with code {}", value);
    }
  } else {
    // The exit marker is printed last, so its absence means the script was cut short.
    error = "The installer did not finish";
  }
  applog::warn("claude_cli.install_output",
               fmt::format("device={} stderr={}", key,
                           enginelog::escaped(transport::output_tail_line(kit::lossy_utf8(output.stderr_bytes)))));
  return std::unexpected(std::move(error));
}

}  // namespace claude_cli
