// How the settings scripts reach a host: `bash -s` over the host's ssh
// control master, the script on standard input, within a budget, with the
// host's answer (standard output and error, exit status) handed back for the
// caller to judge.
//
// run_over_ssh blocks its thread for up to the budget and a short grace:
// call it on a plain thread or the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace remote_settings {

// The budget of every settings script on a host.
inline constexpr std::chrono::seconds kScriptBudget{20};

// The two connection facts of a host the scripts need (transport::HostConn's
// alias and control socket path).
struct SshHost {
  std::string destination;
  std::filesystem::path control_path;
};

// What a script run gave.
struct ScriptOutput {
  std::string out;               // standard output, as the host sent it
  std::string err;               // standard error (its last 64 KiB)
  std::optional<int> exit_code;  // none when a signal ended the run
  bool succeeded() const { return exit_code == 0; }
};

// Runs a script on the host; an error text when it could not be run at all
// (connection, time-out, start). Any exit status is an answer. Must be safe
// to call from any thread.
using HostRunner = std::function<std::expected<ScriptOutput, std::string>(std::string_view script)>;

// Runs `script` with `bash -s` on the host through its control master within
// `budget`, keeping 64 MiB of standard output and the last 64 KiB of
// standard error. Errors: "could not start ssh: <cause>", "host is
// unreachable over SSH" (the budget passed, or ssh's own exit 255), "ssh
// failed: <cause>".
std::expected<ScriptOutput, std::string> run_over_ssh(const SshHost& host, std::string_view script,
                                                      std::chrono::seconds budget);

// A runner that calls run_over_ssh for `host` with kScriptBudget.
HostRunner ssh_runner(SshHost host);

}  // namespace remote_settings
