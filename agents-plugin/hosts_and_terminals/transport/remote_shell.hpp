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
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace host {

// Runs `script` with `bash -s` on the box within `budget` and answers its
// standard output whatever its exit status (a non-zero exit is logged as
// "[vantory] WARN remote shell non-zero exit code=<c> stderr=<detail>").
// Errors: "cannot probe a non-SSH transport" (Local), the run's own failure
// texts, "host is unreachable over SSH" (ssh's exit 255), "remote shell
// printed more output than is read (<n> bytes kept)".
std::expected<std::string, std::string> run_remote_shell_within(const transport::Transport& transport,
                                                                std::string_view script,
                                                                std::chrono::milliseconds budget);

// Writes `content` to `path` on the box ("mkdir -p <dir> && cat > <path> &&
// chmod <mode> <path>", mode 755 when `executable`, else 644), replacing the
// file in place. Errors: "remote path is not valid UTF-8", "cannot probe a
// non-SSH transport", the run's failure texts, "failed to write remote file
// (exit <c>): <detail>", "failed streaming file content over ssh" (the remote
// side ended before it took all of the content).
std::expected<void, std::string> materialize_remote_bytes(const transport::Transport& transport,
                                                          std::string_view path, std::string_view content,
                                                          bool executable);

// What the platform probe printed: VANTORY_PROBE_UNAME's first word (the
// system) and second word (the machine); either may be missing.
struct ProbeFacts {
  std::optional<std::string> os;
  std::optional<std::string> arch;
};
ProbeFacts parse_probe_output(std::string_view output);

// "x86_64-unknown-linux-musl" or "aarch64-unknown-linux-musl" for Linux on
// x86_64/amd64 or aarch64/arm64; none for anything else.
std::optional<std::string> engine_target_triple(const std::optional<std::string>& os,
                                                const std::optional<std::string>& arch);

}  // namespace host
