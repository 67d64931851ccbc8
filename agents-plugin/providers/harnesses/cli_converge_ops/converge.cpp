/*
 * Builds bash scripts that read or install a provider's program, runs them in a local bash or over
 * ssh, and turns the marker lines they print back into versions and errors. Script and parser meet
 * in the marker names, so a name changed on one side must change on the other. A read goes from
 * read_script through version_from_marker; an install goes from install_script, wrapped in a lock
 * on a host, to report_install_outcome. No state is kept between calls: limits, programs and the
 * cancel flag arrive in Settings, and the locks are files on the device.
 */
#include "agents-plugin/providers/harnesses/cli_converge_ops/converge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/claude/claude_cli/run.hpp"
#include "agents-plugin/providers/claude/claude_cli/scripts.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace cli_converge {

namespace {

using claude_cli::lines_of;
using claude_cli::marker_value;
using claude_cli::trimmed;

// The unsigned char parameter matters: std::toupper is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::optional<std::string_view> switch_of(const harness::InstallFacts& facts) {
  if (!facts.autoupdate_switch) return std::nullopt;
  return facts.autoupdate_switch->name;
}

}  // namespace

Settings Settings::from_env(const harness::InstallFacts& facts) {
  Settings out;
  // For codex the name looked up is CODEX_INSTALLER_URL; the URL from the facts is the fallback
  // when the variable gives no value.
  out.installer_url = vantory_names::env::var(upper(facts.name) + "_INSTALLER_URL")
                          .value_or(std::string(facts.install_script_url));
  return out;
}

// `what` may carry a value too: codex with "LOCK=none" gives the whole line
// VANTORY_CODEX_LOCK=none, which report_install_outcome searches for.
std::string marker(std::string_view harness, std::string_view what) {
  return fmt::format("VANTORY_{}_{}", upper(harness), what);
}

// The script leaves the version line in $v, which install_script goes on to use. The closing
// `true` makes it exit 0 with no program found, so absence shows as an empty marker value. Both
// names go in unquoted and must be plain words.
std::string read_script(std::string_view name, std::string_view marker, std::optional<std::string_view> switch_name) {
  // As a prefix of the command, the assignment holds for that one run and does not stay set in the
  // script.
  const std::string prefix = switch_name ? fmt::format("{}=1 ", *switch_name) : std::string();
  return fmt::format(
      "v=''\n"
      "for c in '' \"$HOME/.local/bin/{1}\"; do\n"
      "  if [ -n \"$c\" ] && [ -x \"$c\" ]; then\n"
      "    v=$({0}\"$c\" --version 2>/dev/null | head -n 1)\n"
      "    [ -n \"$v\" ] && break\n"
      "  fi\n"
      "done\n"
      "[ -n \"$v\" ] || v=$(bash -lc '{0}{1} --version' 2>/dev/null | head -n 1)\n"
      "echo \"{2}=$v\"; true\n",
      prefix, name, marker);
}

std::string install_script(const harness::InstallFacts& facts, const claude_cli::CliVersion& target,
                           std::string_view installer_url) {
  const std::string name(facts.name);
  const std::string big = upper(name);
  // The read comes first because the awk line below takes its input from the $v it sets.
  std::string out = read_script(name, marker(name, "VERSION"), switch_of(facts));
  // The version is the first word that starts with a digit: Codex says
  // "codex-cli 0.47.0", and a name compared as a version sorts below every
  // target, so a device already at the target would install again.
  out += "cur=$(printf '%s\\n' \"$v\" | awk '{for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]/) { print $i; exit }}')\n";
  out += "target=" + transport::shell_quote(target.text()) + "\n";
  // Numeric sort by field puts the higher version last, so the install is skipped when that is
  // $cur. With target 0.47.0, an installed 0.50.1 sorts last and stays; 0.46.9 sorts first and is
  // replaced. An empty $cur goes on to the install.
  out +=
      "if [ -n \"$cur\" ] && [ \"$(printf '%s\\n%s\\n' \"$cur\" \"$target\" | sort -t. -k1,1n -k2,2n -k3,3n | tail -n 1)\" "
      "= \"$cur\" ]; then\n";
  // The skip prints an exit marker as well: without one, report_install_outcome would say that the
  // installer did not finish.
  out += fmt::format("  echo \"VANTORY_{0}_ALREADY=$cur\"\n  echo \"VANTORY_{0}_INSTALL_EXIT=0\"\n  exit 0\nfi\n", big);
  // Without pipefail a failed curl would be hidden: the shell behind the pipe would read an empty
  // script and exit 0.
  out += "set -o pipefail\n";
  const std::string shell = transport::shell_quote(facts.install_shell);
  // With -s the shell reads the script from standard input and hands it $target as first argument;
  // the other branch passes no version.
  if (facts.pinned_install) {
    out += fmt::format("out=$(curl -fsSL {} | {} -s -- \"$target\" 2>&1)\n", transport::shell_quote(installer_url), shell);
  } else {
    out += fmt::format("out=$(curl -fsSL {} | {} 2>&1)\n", transport::shell_quote(installer_url), shell);
  }
  // $? must be saved before printf replaces it. The installer's last lines go to standard error,
  // which keeps its text out of the marker lines on standard output.
  out += "code=$?\nprintf '%s\\n' \"$out\" | tail -n 5 >&2\n";
  out += fmt::format("echo \"VANTORY_{}_INSTALL_EXIT=$code\"\n", big);
  return out;
}

std::string locked_install_script(const harness::InstallFacts& facts, const claude_cli::CliVersion& target,
                                  std::string_view installer_url, std::chrono::seconds lock_wait) {
  const std::string big = upper(facts.name);
  const long long wait = lock_wait.count();
  std::string out = "mkdir -p \"$HOME/.cache/vantory\"\n";
  // Descriptor 9 stays open in this shell while the appended install script runs, and the lock
  // lasts with it. Append mode creates the file without emptying it.
  out += fmt::format("exec 9>>\"$HOME/.cache/vantory/{}-cli-update.lock\"\n", facts.name);
  out += "if command -v flock >/dev/null 2>&1; then\n";
  // Busy leaves with exit 0 and is told by the marker, not by the script's status.
  out += fmt::format("  flock -w {} 9 || {{ echo \"VANTORY_{}_INSTALL_EXIT=busy\"; exit 0; }}\n", wait, big);
  out += "elif command -v perl >/dev/null 2>&1; then\n";
  // Perl opens descriptor 9 itself (">&="), so the lock belongs to the file the shell holds open
  // and outlasts the perl process. It tries every 2 seconds: with a wait of 1, the tries come at
  // about 0 and 2 seconds, then it gives up.
  out += fmt::format(
      "  perl -MFcntl=:flock -e 'open(my $f, \">&=\", 9) or exit 2; my $t = time; until (flock($f, LOCK_EX | "
      "LOCK_NB)) {{ exit 1 if time - $t > {}; sleep 2 }}' || {{ echo \"VANTORY_{}_INSTALL_EXIT=busy\"; exit 0; }}\n",
      wait, big);
  out += fmt::format("else\n  echo \"VANTORY_{}_LOCK=none\"\nfi\n", big);
  return out + install_script(facts, target, installer_url);
}

std::optional<claude_cli::CliVersion> version_from_marker(std::string_view stdout_text, std::string_view marker) {
  const std::string text = kit::lossy_utf8(stdout_text);
  const auto value = marker_value(lines_of(text), marker);
  if (!value) return std::nullopt;
  return claude_cli::version_from_output(*value);
}

std::expected<void, std::string> report_install_outcome(const harness::InstallFacts& facts,
                                                        std::string_view device_key,
                                                        const subprocess::Output& output) {
  // The lines are views into this text, so it must stay alive as long as they are used.
  const std::string text = kit::lossy_utf8(output.stdout_bytes);
  const std::vector<std::string_view> lines = lines_of(text);
  const std::string fields =
      fmt::format("harness={} device={}", enginelog::value(facts.name), enginelog::value(device_key));
  const std::string name(facts.name);
  if (std::ranges::find(lines, std::string_view(marker(name, "LOCK=none"))) != lines.end()) {
    applog::warn("cli_converge.install_unlocked", fields + " reason=no_flock_or_perl");
  }
  std::string error;
  // A missing exit marker means that the script ended before its last line, for example when it
  // was cut off.
  if (const auto exit = marker_value(lines, marker(name, "INSTALL_EXIT"))) {
    const std::string_view value = trimmed(*exit);
    if (value == "0") {
      if (const auto already = marker_value(lines, marker(name, "ALREADY"))) {
        applog::info("cli_converge.install_skipped", fmt::format("{} reason=already_current version={}", fields,
                                                                 enginelog::value(trimmed(*already))));
      }
      return {};
    }
    // 137 is 128 + 9, a shell's status for a program ended by SIGKILL.
    if (value == "137") {
      error = "The installer ran out of memory";
    } else if (value == "busy") {
      error = std::string(claude_cli::kBusyText);
    } else {
      error = fmt::format("The installer exited with code {}", value);
    }
  } else {
    error = "The installer did not finish";
  }
  applog::warn("cli_converge.install_output",
               fmt::format("{} stderr={}", fields,
                           enginelog::escaped(transport::output_tail_line(kit::lossy_utf8(output.stderr_bytes)))));
  return std::unexpected(std::move(error));
}

namespace {

std::expected<subprocess::Output, std::string> run_bash_script(const std::string& script,
                                                               std::chrono::seconds deadline, std::string_view label,
                                                               const std::atomic<bool>* cancel) {
  spawn_gate::Command bash = spawn_gate::command("bash");
  // The script is a single argument, so no other shell expands it before this bash does.
  bash.arg("-c").arg(script);
  return claude_cli::run_with_deadline(std::move(bash), "", deadline, label, cancel);
}

}  // namespace

// A run that fails, here or over ssh, reads as unreachable; a run that answers without a version,
// as in "codex-cli nightly-build", reads as not installed.
claude_cli::Reading read_device(const harness::InstallFacts& facts, const claude_cli::Device& device,
                                const Settings& settings) {
  const std::string name(facts.name);
  const std::string version_marker = marker(name, "VERSION");
  const std::string script = read_script(name, version_marker);
  auto output = device.host_id ? claude_cli::run_on_host(device.alias, script, settings.read_deadline, settings.cancel)
                               : run_bash_script(script, settings.read_deadline, name, settings.cancel);
  if (!output) return claude_cli::Unreachable{};
  if (auto version = version_from_marker(output->stdout_bytes, version_marker)) return *version;
  return claude_cli::NotInstalled{};
}

std::expected<claude_cli::CliVersion, std::string> latest(const harness::InstallFacts& facts,
                                                          const Settings& settings) {
  if (facts.name != "codex") return std::unexpected(std::string("no release feed; newest device wins"));
  spawn_gate::Command gh = spawn_gate::command(settings.gh_program);
  gh.args({"api", "repos/openai/codex/releases/latest", "--jq", ".tag_name"});
  auto output = claude_cli::run_with_deadline(std::move(gh), "", settings.latest_deadline, "gh", settings.cancel);
  if (!output) {
    applog::warn("cli_converge.latest_failed",
                 fmt::format("harness=codex reason={}", enginelog::escaped(output.error())));
    return std::unexpected(output.error());
  }
  // The status is checked before the text, so a well-formed tag from a failed gh is refused.
  if (!output->status.success()) return std::unexpected(std::string("the release feed did not answer"));
  const std::string text(trimmed(kit::lossy_utf8(output->stdout_bytes)));
  constexpr std::string_view kTagPrefix = "rust-v";
  // "rust-v0.47.0" leaves 0.47.0 to parse. A bare "0.47.0" fails the prefix test, and "rust-v"
  // leaves an empty text that gives no version.
  if (text.size() >= kTagPrefix.size() && text.starts_with(kTagPrefix)) {
    if (auto version = claude_cli::CliVersion::parse(std::string_view(text).substr(kTagPrefix.size()))) return *version;
  }
  return std::unexpected(std::string("the release feed did not answer with a version"));
}

std::expected<void, std::string> install_on_device(const harness::InstallFacts& facts,
                                                   const claude_cli::Device& device,
                                                   const claude_cli::CliVersion& target, const Settings& settings) {
  if (device.host_id) {
    // The wait for the host's lock happens inside the script, so the remote_install deadline has
    // to cover both that wait and the install.
    auto output = claude_cli::run_on_host(
        device.alias, locked_install_script(facts, target, settings.installer_url, settings.lock_wait),
        settings.remote_install, settings.cancel);
    if (!output) return std::unexpected(output.error());
    return report_install_outcome(facts, *device.host_id, *output);
  }
  // The lock is held until this function returns, across both the self-update and the installer.
  auto lock = claude_cli::hold_update_lock(settings.lock_wait, settings.lock_poll, settings.cancel);
  if (!lock) return std::unexpected(lock.error());
  if (facts.update_command) {
    // Codex updates itself; only when that fails does the installer run.
    spawn_gate::Command update = spawn_gate::command(settings.codex_program);
    update.arg("update");
    // A codex that cannot be started counts like one that exits nonzero: both fall through to the
    // installer.
    auto updated =
        claude_cli::run_with_deadline(std::move(update), "", settings.local_install, "codex update", settings.cancel);
    if (updated && updated->status.success()) return {};
  }
  // The plain install script is enough here, as the lock is already held. It still compares
  // versions and may skip the download.
  auto output = run_bash_script(install_script(facts, target, settings.installer_url), settings.local_install,
                                "the installer", settings.cancel);
  if (!output) return std::unexpected(output.error());
  return report_install_outcome(facts, "local", *output);
}

}  // namespace cli_converge
