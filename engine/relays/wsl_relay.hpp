// The `wsl-relay` sub-command: makes a unix socket (an engine's listening
// socket) reachable through a loopback TCP port for a client that cannot open
// the socket itself, such as a program on the Windows side of WSL. The starting
// process writes the shared secret as the first line of standard input and reads
// "ready port=<port>" from standard output; every connection must pass the
// handshake of wsl_handshake.hpp within 5 seconds before its bytes are joined
// to the target. The relay lives as long as its standard input stays open.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace wsl_relay {

// The parsed command line.
struct RelayArgs {
  sockaddr_storage listen{};  // a loopback IPv4 or IPv6 address with its port
  socklen_t listen_len = 0;
  std::string target;  // the unix socket path; not examined until a client needs it
};

// Pairs of flag and value. Errors: "<flag> needs a value", "unknown flag <flag>",
// "--listen needs <ip>:<port>", "--listen must be a loopback address",
// "--listen is required", "--target is required".
std::expected<RelayArgs, std::string> parse_args(std::span<const std::string> args);

// The longest secret line taken, its line feed not counted.
inline constexpr std::size_t kMaxSecretLine = 4096;

enum class SecretLineError : std::uint8_t { tooLong, readFailed };

// The first line of `fd` (its line feed kept when there is one), read one
// byte at a time so that nothing after it is taken from the descriptor; the
// error tooLong as soon as kMaxSecretLine bytes without a line feed are
// followed by one more, so a longer line is never held.
std::expected<std::string, SecretLineError> read_secret_line(int fd);

// Fixed in the program; a test may narrow them.
struct Settings {
  int max_pending = 16;                       // connections in their handshake at once
  std::chrono::milliseconds handshake{5000};  // from acceptance to the handshake's end
};

// Accepts on `listener` for ever; each connection runs on a detached thread of
// its own. `target` and `secret` must live as long as the process.
[[noreturn]] void accept_loop(int listener, const std::string& target, const std::string& secret,
                              std::uint16_t port, const Settings& settings);

// The whole sub-command over the process's standard streams: returns 2 (bad
// arguments, no secret) or 3 (the listener cannot be bound); otherwise the
// process ends with 0 once standard input ends, and run never returns.
int run(std::span<const std::string> args);

}  // namespace wsl_relay
