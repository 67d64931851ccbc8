// Reading the local tailnet: finding and running `tailscale status --json`,
// reading what it prints into the backend state, this computer's key facts
// and the peers, resolving a host's SSH alias to the host name ssh really
// connects to, and the small text rules the host matching shares.
//
// Every run blocks its thread for up to its budget plus the grace period:
// call these off the interface thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tailnet/peers.hpp"
#include "agents-plugin/hosts_and_terminals/tailnet/tailnet.hpp"

namespace tailnet {

// Limits of one `tailscale` or `ssh -G` run.
struct RunLimits {
  std::chrono::milliseconds budget{1500};
  std::chrono::milliseconds grace{250};
  std::size_t stdout_cap = std::size_t{16} << 20;
  std::size_t stderr_cap = 4096;  // its last bytes kept
};

// What the status call gave.
struct NotInstalled {
  bool operator==(const NotInstalled&) const = default;
};
struct ReadFailed {
  std::string reason;  // "timeout", "spawnFailed", "exit" (and "unparsed" once parsed)
  bool operator==(const ReadFailed&) const = default;
};
struct StatusText {
  std::string text;  // standard output, invalid UTF-8 replaced
  bool operator==(const StatusText&) const = default;
};
using ReadOutcome = std::variant<NotInstalled, ReadFailed, StatusText>;

// The program to run: VANTORY_TAILSCALE_BIN when set and not empty (it must
// be a regular file with an execute bit, else none: no further search), else
// `tailscale` when PATH has it, else the macOS application's program when it
// exists; none when not installed.
std::optional<std::string> tailscale_program();

// Runs the chosen program with `status --json` within `limits`.
ReadOutcome read_status_from_cli(const RunLimits& limits = {});

// The status as read. `nodes` is present only while the state is running.
struct ParsedStatus {
  SelfStatus self;
  std::optional<std::vector<Peer>> nodes;
};

// Reads the printed JSON with the wall-clock time `now_ms`; "unparsed" for
// any JSON fault or a missing "BackendState".
std::expected<ParsedStatus, std::string> parse_status(std::string_view text, std::int64_t now_ms);

// The value of the first `hostname` line (any letter case) with a non-blank
// value that `ssh -G -- <alias>` prints; none when ssh fails or prints none.
std::optional<std::string> resolve_hostname_via_ssh(std::string_view alias, const RunLimits& limits = {});
// The same rule over printed text.
std::optional<std::string> hostname_from_ssh_config(std::string_view printed);

// The parent domain of every MagicDNS node name.
inline constexpr std::string_view kMagicDnsDomain = "ts.net";

// An address in 100.64.0.0/10 or fd7a:115c:a1e0::/48 (brackets allowed), or
// a name under the MagicDNS parent domain.
bool is_tailnet_address(std::string_view text);

}  // namespace tailnet
