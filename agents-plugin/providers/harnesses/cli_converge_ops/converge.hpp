// Codex and Muse kept at one version on this computer and every provisioned
// host, as Claude Code is: the scripts that read and install a provider's
// program on a device, the reading of their marker lines, the newest Codex
// release through the GitHub client, and the device operations that the
// generic sync run calls. Outside texts (the target, the installer's URL)
// enter a script only shell-quoted. Every call that runs a program blocks its
// thread for up to its deadline: plain threads or blocking-pool workers only.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/providers/claude/claude_cli/device_ops.hpp"
#include "agents-plugin/providers/claude/claude_cli/version.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "kit/capture.hpp"

namespace cli_converge {

// Where a harness's program comes from, and the limits of each step (tests
// shorten them and point the programs and the installer elsewhere).
struct Settings {
  std::string installer_url;      // the vendor's install script
  std::string gh_program = "gh";  // the GitHub client, for the newest Codex release
  std::string codex_program = "codex";  // the program `codex update` runs
  std::chrono::seconds read_deadline{30};
  std::chrono::seconds latest_deadline{10};
  std::chrono::seconds local_install{600};
  std::chrono::seconds remote_install{1320};
  std::chrono::seconds lock_wait{claude_cli::kLockWait};
  std::chrono::milliseconds lock_poll{2000};
  // Set when the run is to stop (the application ends): the lock wait, the
  // reads and the installs under way end at once with "stopped".
  const std::atomic<bool>* cancel = nullptr;

  // The harness's install script, or VANTORY_CODEX_INSTALLER_URL /
  // VANTORY_MUSE_INSTALLER_URL when set.
  static Settings from_env(const harness::InstallFacts& facts);
};

// "VANTORY_<NAME>_<what>" with the harness name upper-cased.
std::string marker(std::string_view harness, std::string_view what);

// Prints "<marker>=<first line of --version>" (empty when no program
// answers): ~/.local/bin/<name>, then a login shell's <name>; `switch_name`
// (a variable name) is set to 1 for each run when given.
std::string read_script(std::string_view name, std::string_view marker,
                        std::optional<std::string_view> switch_name = std::nullopt);

// Installs with the vendor's script at `installer_url` unless the installed
// version is already at or above `target` (then VANTORY_<NAME>_ALREADY=<v>);
// ends with VANTORY_<NAME>_INSTALL_EXIT=<code>. The installed version is the
// first word of the version line that starts with a digit ("codex-cli 0.47.0"
// gives 0.47.0).
std::string install_script(const harness::InstallFacts& facts, const claude_cli::CliVersion& target,
                           std::string_view installer_url);

// install_script under the host's lock file of the harness
// ($HOME/.cache/vantory/<name>-cli-update.lock), waited for `lock_wait` with
// flock or perl (VANTORY_<NAME>_INSTALL_EXIT=busy after it); with neither it
// runs unlocked and says VANTORY_<NAME>_LOCK=none.
std::string locked_install_script(const harness::InstallFacts& facts, const claude_cli::CliVersion& target,
                                  std::string_view installer_url,
                                  std::chrono::seconds lock_wait = claude_cli::kLockWait);

// The version after the first <marker>= line; none when there is no such
// line or no version in it.
std::optional<claude_cli::CliVersion> version_from_marker(std::string_view stdout_text, std::string_view marker);

// Nothing, or the error the marker lines tell: the busy text, "The installer
// ran out of memory", "The installer exited with code <v>", "The installer
// did not finish". Logs cli_converge.install_unlocked, install_skipped and,
// with an error, install_output (the standard error's tail).
std::expected<void, std::string> report_install_outcome(const harness::InstallFacts& facts,
                                                        std::string_view device_key,
                                                        const subprocess::Output& output);

// A device's reading: its read script in bash here, over ssh on a host.
claude_cli::Reading read_device(const harness::InstallFacts& facts, const claude_cli::Device& device,
                                const Settings& settings);

// The newest release: Codex's release tag ("rust-v0.47.0") through `gh`;
// Muse has no release feed. Errors: "no release feed; newest device wins",
// "could not start gh: <e>" and the other run failures (logged as
// cli_converge.latest_failed), "the release feed did not answer", "the
// release feed did not answer with a version".
std::expected<claude_cli::CliVersion, std::string> latest(const harness::InstallFacts& facts,
                                                          const Settings& settings);

// Brings the device to `target`: on a host the locked install script over
// ssh; here under this computer's update lock (shared with Claude Code's
// installs), Codex first trying `codex update`, then the install script.
std::expected<void, std::string> install_on_device(const harness::InstallFacts& facts,
                                                   const claude_cli::Device& device,
                                                   const claude_cli::CliVersion& target, const Settings& settings);

}  // namespace cli_converge
