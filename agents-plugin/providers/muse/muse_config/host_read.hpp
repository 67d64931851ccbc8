// Muse's settings.json on a remote host, read by one shell script run over
// the host's connection: the script's text, the parse of its answer and the
// read itself through a runner the caller supplies.
//
// The runner is the box shell's `run` (muse_box::BoxShell): it runs a script
// on the host within a deadline and answers the script's standard output
// (also after a non-zero exit), or an error text. It is taken as a callable
// so that this module needs nothing of the box module, which builds on it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace muse_config {

// Runs `script` on the host within `deadline`: its standard output or an
// error text. Called on the caller's thread; may block up to the deadline.
using ScriptRunner =
    std::function<std::expected<std::string, std::string>(std::string_view script, std::chrono::milliseconds deadline)>;

// The read script's deadline.
inline constexpr std::chrono::milliseconds kHostReadDeadline{15'000};

// The read script: answers "MISSING", "BIG" (too large, or not a regular
// file) or "FILE <n>" and the file's n bytes.
std::string_view host_read_script();

// The settings bytes in the script's output: none for MISSING; kTooLarge for
// BIG (white space around the word allowed); kUnreadable for anything else,
// a first line without its end, or fewer bytes than announced.
std::expected<std::optional<std::string>, std::string> parse_host_read(std::string_view output);

// Runs the read script through `run` with kHostReadDeadline and parses the
// answer; a runner error is answered as its own text. The caller hands the
// bytes to parse_settings.
std::expected<std::optional<std::string>, std::string> remote_settings_script(const ScriptRunner& run);

}  // namespace muse_config
