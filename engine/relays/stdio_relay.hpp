// The `stdio-relay` sub-command: joins standard input and output to one TCP
// connection to 127.0.0.1:<port>, copying bytes unchanged both ways, so a
// client that can only start a process reaches a service bound to loopback.
// Closing standard input half-closes the connection; the relay ends when the
// service closes it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace stdio_relay {

// The port of the first "--connect" value, which must be 127.0.0.1 with a
// non-zero port; every other word is ignored. Errors: "missing --connect",
// "missing --connect value", "bad --connect value <value>",
// "--connect must be 127.0.0.1:<port>".
std::expected<std::uint16_t, std::string> parse_args(std::span<const std::string> args);

// The CamelCase name of an I/O error number as the relay reports it after
// "kind=" (ConnectionRefused, TimedOut, BrokenPipe, ...).
std::string_view error_kind_name(int err);

// The whole sub-command over the process's own standard streams: 0 when the
// service closed the connection, 1 after a connect or copy failure, 2 after an
// argument error. Starts a detached thread that reads standard input for the
// rest of the process's life, so it is only for the engine program's entry.
int run(std::span<const std::string> args);

}  // namespace stdio_relay
