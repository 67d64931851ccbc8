// Shell scripts run on a device, each bounded by a deadline and by 8 MiB of
// kept output per stream. Every call blocks its thread for up to the
// deadline: plain threads or blocking-pool workers only.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/capture.hpp"

namespace claude_cli {

// Most bytes of each output stream kept.
inline constexpr std::size_t kOutputCap = 8 * 1024 * 1024;

// Runs `command` with `stdin_text` as its input. Errors: "could not start
// <label>: <error>", "timed out after <seconds>s", "wait failed: <error>",
// "<label> printed more output than is read (<n> bytes kept)", "stopped" (the
// `cancel` flag was set: the child is ended at once). A non-zero exit status
// is no error.
std::expected<subprocess::Output, std::string> run_with_deadline(spawn_gate::Command command,
                                                                 std::string_view stdin_text,
                                                                 std::chrono::seconds deadline, std::string_view label,
                                                                 const std::atomic<bool>* cancel = nullptr);

// `script` through the transport's `bash -s` (label "ssh", or "wsl"). Errors:
// "cannot probe a non-SSH transport" for this computer, "host is unreachable
// over SSH" when ssh exits 255, and run_with_deadline's.
std::expected<subprocess::Output, std::string> run_on_device(const transport::Transport& where,
                                                             std::string_view script, std::chrono::seconds deadline,
                                                             const std::atomic<bool>* cancel = nullptr);

// run_on_device over the alias's control master (its socket directory made
// first; that failure's text is the error).
std::expected<subprocess::Output, std::string> run_on_host(std::string_view alias, std::string_view script,
                                                           std::chrono::seconds deadline,
                                                           const std::atomic<bool>* cancel = nullptr);

}  // namespace claude_cli
