// The host probe: one short script sent to `bash -s` on a box, one marker
// line per fact, read into a host::ProbeReport (transport/remote_shell.hpp).
//
// probe_host blocks its thread for up to 90 s plus 2 s of grace: call it on a
// blocking worker. It keeps no state; the ssh run rides on the host's shared
// control socket.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace host {

// The SSH host name of the git hosting service the probe (and provisioning)
// test from a box.
inline constexpr std::string_view kGitHost = "github.com";

// A script line that runs `lookup` (a command printing a program's path, or
// nothing; no single quote in it) in a login shell and has that shell print
// "<key>=<path>" on a line of its own, whatever the login profile prints;
// parse_probe_output reads it. The login shell reads nothing of the script
// the line is part of, so a profile that reads its input or ends by starting
// another shell (`exec zsh`) leaves the script's later lines alone.
std::string login_lookup_line(std::string_view key, std::string_view lookup);

// The probe script, exactly as sent, with `git_host` in the ssh test line.
std::string probe_script(std::string_view git_host = kGitHost);

// Runs the probe on an Ssh or Wsl transport. ssh's exit 255 gives the
// unreachable report (nothing but `reachable` false and `cowfs` "unknown").
// Errors: "cannot probe a non-SSH transport", the run's failure texts with
// the label "host probe" (logged "[vantory] WARN host_probe failed: <text>"),
// "host probe printed more output than is read (<n> bytes kept)".
std::expected<ProbeReport, std::string> probe_host(const transport::Transport& transport);

// A path for log lines: "none" without one; "~" and the rest when it begins
// with a non-empty `home`; else the path unchanged.
std::string loggable_box_path(const std::optional<std::string>& path, std::string_view home);

}  // namespace host
