// Remote shell runs whose standard output is read while they run: for a
// long script whose progress lines are shown as they come.
//
// Both block their thread for up to their budget; call them on a blocking
// worker or a thread of their own.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/capture.hpp"
#include "kit/capture_stream.hpp"
#include "kit/spawn_gate.hpp"

namespace transport {

// run_with_budget, handing standard output to `on_stdout` as it arrives.
std::expected<subprocess::Captured, std::string> run_with_budget_streaming(
    spawn_gate::Command& command, std::optional<std::string_view> stdin_bytes,
    const subprocess::CaptureBudget& budget, std::string_view label, const subprocess::StdoutSink& on_stdout);

}  // namespace transport

namespace host {

// host::run_remote_shell_within (the 64 MiB cap, the same answer and errors),
// handing each standard-output line (raw bytes, without its newline) to
// `on_line` on the calling thread as soon as it is complete; a last line
// without a newline follows once the run ended well. Lines past the cap are
// never handed over.
std::expected<std::string, std::string> run_remote_shell_lines(const transport::Transport& transport,
                                                               std::string_view script,
                                                               std::chrono::milliseconds budget,
                                                               const std::function<void(std::string_view)>& on_line);

}  // namespace host
