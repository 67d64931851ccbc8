// The entry of the engine program corrald: its sub-commands, the reading of its
// command line and environment, and the start-up sequence that opens the log,
// binds the listener, fills the shared server state and runs the accept loop.
//
// The argument functions take the arguments after the program name; every flag
// lookup scans them from the start and the first match wins. A flag's value is
// either the next argument or the rest of "--flag=value".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/listener/listener.hpp"
#include "engine/startup_env/startup_env.hpp"
#include "kit/io_error.hpp"

namespace engine {

inline constexpr std::string_view kUsage = "usage: vantory-engine (--port <u16> | --socket <path>) [--launcher <path>]";

// A start-up failure: its text and, when something underneath failed, that
// failure's own text (the cause).
struct StartError {
  std::string text;
  std::string cause{};  // empty when there is none
  // "text: cause", or the text alone.
  std::string describe() const;
  friend bool operator==(const StartError&, const StartError&) = default;
};

// The listening target: "--port" or "--socket", exactly one of them.
// Errors: "one of --port or --socket is required", "--port and --socket are
// mutually exclusive", "--socket needs a value", and those of port_arg.
std::expected<listener::Listen, StartError> parse_listen_args(std::span<const std::string> args);

// The first "--port" value as a decimal u16 (one leading "+" allowed, port 0
// accepted). Errors: "--port needs a value"; "--port must be a u16" with the
// cause "cannot parse integer from empty string", "invalid digit found in
// string" or "number too large to fit in target type".
std::expected<std::uint16_t, StartError> port_arg(std::span<const std::string> args);

// The first "--socket" value, possibly empty; none when "--socket" is last or absent.
std::optional<std::string> socket_arg(std::span<const std::string> args);
// The first "--launcher" value by the same rules.
std::optional<std::string> launcher_arg(std::span<const std::string> args);

// The host log named by "--log-file" when the role is exactly "host"; none
// otherwise, and none when the first "--log-file" has a missing or empty value.
std::optional<std::filesystem::path> host_log_path(const std::optional<std::string>& role,
                                                   std::span<const std::string> args);

// The bearer token: read_token_file of VANTORY_CORRALD_TOKEN_FILE whenever it is
// set (even empty), else VANTORY_CORRALD_TOKEN trimmed when not blank. Error
// "no corrald token: set VANTORY_CORRALD_TOKEN_FILE or VANTORY_CORRALD_TOKEN".
std::expected<std::string, StartError> token_from_env();

// The whole file as UTF-8 text, trimmed. Errors: "read corrald token file" (the
// cause: the I/O failure, or that the file is not UTF-8), "corrald token file
// is empty". Blocking.
std::expected<std::string, StartError> read_token_file(const std::filesystem::path& path);

// Opens the host log `path` (parents created, 16 MiB segments, eight kept) and
// installs it as the process log unless one is installed already.
kit::IoResult<> open_host_log(const std::filesystem::path& path);

// The name of the sub-command `args` starts with ("store", "mcp-bridge",
// "stdio-relay", "wsl-relay", "build-stamp"), or none. Only the first argument counts.
std::optional<std::string_view> subcommand(std::span<const std::string> args);

// The whole program: runs a sub-command, or the start-up sequence, which binds,
// serves and ends the process itself once the server asks it to stop. Returns
// the exit status when it returns at all (bad arguments 2, no token 2, a bind
// failure 1).
int run_main(std::span<const std::string> args);

}  // namespace engine
