// The application's dedicated tmux server (socket name "vantory"): whether a
// session of it exists, ending one, and its configuration file, written with
// the built-in default when it is missing. Blocking runs of tmux, each with a
// deadline; any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/dirs.hpp"

namespace tmux {

inline constexpr std::string_view kSocketName = "vantory";
inline constexpr std::chrono::milliseconds kTmuxRunDeadline{std::chrono::seconds(10)};

// tmux with `args` over the transport within kTmuxRunDeadline: its exit
// status, or the error text when it could not be run or overran.
std::expected<spawn_gate::ExitStatus, std::string> run_tmux(const transport::Transport& box,
                                                             const std::vector<std::string>& args);

// tmux -L vantory has-session -t =<name> over the transport: true when it
// exits 0, false when it exits otherwise; the error text when tmux could not
// be run or overran the deadline.
std::expected<bool, std::string> has_session(const transport::Transport& box, std::string_view name);

// tmux -L vantory kill-session -t =<name>: success when it exits 0.
std::expected<void, std::string> kill_session(const transport::Transport& box, std::string_view name);

}  // namespace tmux

namespace pty {

// The built-in configuration of the dedicated server.
std::string_view default_tmux_conf();

// <data dir>/tmux.conf: the data directory created ("create data dir"), the
// default written through a synced temporary file when no file is there
// ("write default tmux.conf"); an existing file is left as it is. Errors as
// "<context>: <cause>" ("resolve data dir: …").
std::expected<std::filesystem::path, std::string> ensure_tmux_conf(const kit::AppHandle& app);

}  // namespace pty
