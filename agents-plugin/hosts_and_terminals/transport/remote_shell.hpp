// The two requests most remote work comes down to: run a short shell script
// on a box and take its standard output, or put given bytes into a file
// there. Also the reading of the platform probe's marker line and the engine
// build target of a platform.
//
// Both runners block their thread for up to their budget (a file write: 600
// s); call them on a blocking worker or a thread of their own. Nothing is
// shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

namespace host {

// What a remote shell run gave: its standard output as text (invalid UTF-8
// replaced), how it ended and the filtered detail of its standard error.
struct RemoteShellResult {
  std::string out;
  std::optional<int> exit_code;  // none when a signal ended the process
  std::string stderr_detail;     // transport::output_detail of standard error
  bool exited_normally() const { return exit_code.has_value(); }
};

// Runs `command` with `stdin_bytes` and `options` under the label "remote
// shell". Errors: the texts of transport::run_with_budget, "host is
// unreachable over SSH" (exit code 255, whatever the transport), "remote
// shell printed more output than is read (<n> bytes kept)". Any other exit
// is a result: the caller judges it.
std::expected<RemoteShellResult, std::string> run_remote_capped(spawn_gate::Command& command,
                                                                std::optional<std::string_view> stdin_bytes,
                                                                const subprocess::CaptureBudget& options);

// Runs `script` with `bash -s` on the box within `budget` and answers its
// standard output whatever its exit status (a non-zero exit is logged as
// "[vantory] WARN remote shell non-zero exit code=<c> stderr=<detail>").
// Errors: "cannot probe a non-SSH transport" (Local), the run's own failure
// texts, "host is unreachable over SSH" (ssh's exit 255), "remote shell
// printed more output than is read (<n> bytes kept)".
std::expected<std::string, std::string> run_remote_shell_within(const transport::Transport& transport,
                                                                std::string_view script,
                                                                std::chrono::milliseconds budget);
// The same with a standard output cap of the caller's (instead of 64 MiB).
std::expected<std::string, std::string> run_remote_shell_within(const transport::Transport& transport,
                                                                std::string_view script,
                                                                std::chrono::milliseconds budget,
                                                                std::size_t stdout_cap);

// Writes `content` to `path` on the box with mode 755 when `executable`, else
// 644. The content goes to a temporary file beside the path, which is moved
// over the path only once all of it arrived: a reader of the path (a hook
// starting while the hooks are refreshed) sees the old file or the new one,
// never a part, and a cut transfer leaves the old file and no temporary.
// Errors: "remote path is not valid UTF-8", "cannot probe a non-SSH
// transport", the run's failure texts, "failed to write remote file (exit
// <c>): <detail>", "failed streaming file content over ssh" (the remote side
// ended before it took all of the content).
std::expected<void, std::string> materialize_remote_bytes(const transport::Transport& transport,
                                                          std::string_view path, std::string_view content,
                                                          bool executable);

// The application's support files on a host, under its base root (normally
// $HOME/.vantory): base/support/tmux.conf, base/support/vantory-claude-hooks.sh,
// base/support/vantory-hooks-settings.json.
std::string remote_tmux_conf_path(std::string_view base_root);
std::string remote_hook_script_path(std::string_view base_root);
std::string remote_settings_path(std::string_view base_root);

// $HOME/.claude when HOME is set and that is a directory (a link to one
// counts); else none.
std::optional<std::filesystem::path> local_claude_dir();

// Copies the folders skills/ and plugins/ and the file statusline.sh of the
// local Claude folder, and nothing else, to <remote_home>/.claude on
// `destination` with rsync over the host's control master. A run that could
// not start or timed out is an error; a non-zero exit is only logged
// ("[vantory] WARN rsync ~/.claude subset exited non-zero code=<c>").
std::expected<void, std::string> rsync_claude_subset(const std::filesystem::path& control_path,
                                                     std::string_view destination, std::string_view remote_home,
                                                     const std::filesystem::path& local_claude,
                                                     std::chrono::seconds budget = std::chrono::seconds(900));

// What the host probe learnt about a box. Optional texts are absent, never
// empty. `cowfs` is the file-system type of $HOME/.vantory ("absent" when
// the folder is missing, "unknown" when no usable line came back); it is
// logged, not shown. The history codes of a host are the host commands'.
struct ProbeReport {
  std::optional<std::string> os;    // VANTORY_PROBE_UNAME's first word
  std::optional<std::string> arch;  // its second word
  std::optional<std::string> home;
  // The programs' paths: absolute paths only.
  std::optional<std::string> git_path;
  std::optional<std::string> node_path;
  std::optional<std::string> tmux_path;
  std::optional<std::string> tmux_version;
  std::optional<std::string> mosh_path;
  std::optional<std::string> claude_path;
  std::optional<std::string> muse_path;
  std::optional<std::string> codex_path;
  bool reachable = false;                 // false only when ssh itself failed (exit 255)
  bool codex_authed = false;
  bool github_reachable = false;  // the box's ssh test call to the git host ended with exit 1
  bool tmux_below_floor = false;  // tmux older than 3.3
  std::string cowfs = "unknown";
};

// Reads the probe's VANTORY_PROBE_<NAME>=<value> lines (a later line for a
// key wins; values trimmed; COWFS and unknown keys ignored) into a report
// with `reachable` true and `cowfs` "unknown". Also the reader of the short
// platform probe, which prints the UNAME line alone.
ProbeReport parse_probe_output(std::string_view output);

// The first VANTORY_PROBE_COWFS line whose trimmed value has 1 to 32 ASCII
// letters, digits, '-', '/' or '_'; "unknown" when there is none.
std::string probe_cowfs(std::string_view output);

// Whether a `tmux -V` text is older than 3.3 ("tmux 3.2a" is, "tmux 3.3a",
// "tmux 4.0" are not; a text without major.minor, "next-3.4", is not).
bool tmux_below_floor(std::string_view version);

// "x86_64-unknown-linux-musl" or "aarch64-unknown-linux-musl" for Linux on
// x86_64/amd64 or aarch64/arm64; none for anything else.
std::optional<std::string> engine_target_triple(const std::optional<std::string>& os,
                                                const std::optional<std::string>& arch);

}  // namespace host

namespace remote_seed {

// How long a seeding script may run on a box.
inline constexpr std::chrono::seconds kRemoteScriptBudget{1800};

// Runs `script` with `bash -s` on the box (host::run_remote_capped with the
// caps of transport::remote_budget). Errors: "remote seed requires an SSH
// transport" (Local) and those of host::run_remote_capped.
std::expected<host::RemoteShellResult, std::string> run_remote_script(
    const transport::Transport& transport, std::string_view script,
    std::chrono::milliseconds budget = kRemoteScriptBudget);

}  // namespace remote_seed
