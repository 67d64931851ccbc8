// The shell scripts that read and install Claude Code on a device, and the
// reading of their marker lines. Outside texts (the recorded program path,
// the target, the installer's URL) enter a script only shell-quoted.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/providers/claude/claude_cli/version.hpp"
#include "kit/capture.hpp"

namespace claude_cli {

// The lines of a script's output, each without a final "\r".
std::vector<std::string_view> lines_of(std::string_view text);

// `text` without leading and trailing white space.
std::string_view trimmed(std::string_view text);

// The rest of the first line that starts with `marker` immediately followed
// by "="; none without such a line.
std::optional<std::string_view> marker_value(const std::vector<std::string_view>& lines, std::string_view marker);

// How long an updater waits for another one's lock on a device.
inline constexpr std::chrono::seconds kLockWait{720};

// The busy outcome, shown on the device's row until the next check.
inline constexpr std::string_view kBusyText = "Another update of this device is still running; retrying at the next check";

// Prints "VANTORY_CLAUDE_VERSION=<first line of --version>" (empty when no
// program answers): the recorded path, then ~/.local/bin/claude, then a
// login shell's `claude`.
std::string read_script(const std::optional<std::string>& claude_path);

// The version after the first VANTORY_CLAUDE_VERSION= line of a read
// script's output; none when there is no such line or no version in it.
std::optional<CliVersion> version_from_marker(std::string_view stdout_text);

// Installs `target` with the installer at `installer_url` unless the device
// already has it or a newer version (then VANTORY_CLAUDE_ALREADY=<version>);
// ends with VANTORY_CLAUDE_INSTALL_EXIT=<code>.
std::string install_script(const CliVersion& target, const std::optional<std::string>& claude_path,
                           std::string_view installer_url);

// install_script under the device's update lock ($HOME/.cache/vantory/
// claude-cli-update.lock), waited for `lock_wait` with flock or perl
// (VANTORY_CLAUDE_INSTALL_EXIT=busy after it); with neither it runs
// unlocked and says VANTORY_CLAUDE_LOCK=none.
std::string locked_install_script(const CliVersion& target, const std::optional<std::string>& claude_path,
                                  std::string_view installer_url, std::chrono::seconds lock_wait = kLockWait);

// Nothing, or the error the marker lines tell: the busy text, "The installer
// ran out of memory", "The installer exited with code <v>", "The installer
// did not finish". Logs claude_cli.install_unlocked, install_skipped and,
// with an error, install_output (the standard error's tail).
std::expected<void, std::string> report_install_outcome(std::string_view device_key, const subprocess::Output& output);

}  // namespace claude_cli
