// The `mcp-bridge` sub-command: JSON-RPC messages, one per line on standard
// input, each sent as one HTTP/1.1 POST on a fresh connection to an MCP
// endpoint on a loopback port or a unix socket, each answer written back as one
// line. Strictly sequential, no threads, no engine log: diagnostics are plain
// lines on the error stream the caller hands in.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <netdb.h>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mcp_bridge {

inline constexpr std::string_view kUsage =
    "Usage: vantory-engine mcp-bridge (--url <endpoint-url> | --socket <path> --path <request-path>) "
    "[--token-env <name>]";
inline constexpr std::string_view kDefaultTokenEnv = "VANTORY_BROWSER_MCP_TOKEN";

// Response head and body bounds, and the read chunk.
inline constexpr std::size_t kMaxHead = 65536;
inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::chrono::seconds kIoTimeout{120};

// Where requests go.
struct BridgeTarget {
  std::string host;                   // URL host without brackets; "localhost" for a socket
  std::string path;                   // begins with "/", longer than "/"
  std::optional<std::string> socket;  // the unix socket path; none for a URL target
  std::uint16_t port = 0;             // 0 for a socket target
  friend bool operator==(const BridgeTarget&, const BridgeTarget&) = default;
};

// The command line after parsing (before the form is checked into a target).
struct BridgeArgs {
  std::optional<std::string> url;
  std::optional<std::string> socket;
  std::optional<std::string> path;
  std::string token_env{kDefaultTokenEnv};
};

// An input line is at most the endpoint's body limit (mcp_http::kMaxBody)
// once trimmed; this much more is read before a line counts as too large, for
// the white space (a CR) around the message.
inline constexpr std::size_t kLineMargin = 64;

// State kept across lines: the protocol version of the latest initialize
// answer that named one of the versions the endpoint speaks.
struct BridgeSession {
  std::optional<std::string> negotiated_version;
};

// Whether `version` is one of the MCP protocol versions the endpoint speaks,
// and so may go into the MCP-Protocol-Version header.
bool known_version(std::string_view version);

// The reply to an input line over the body limit, which is never forwarded:
// {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"request too large"}}.
std::string too_large_reply();

// Flags each take the next argument. Errors: "unexpected argument: <arg>" or
// the usage text (no form, both forms, a half form, a bad request path, a
// missing or empty --token-env).
std::expected<BridgeArgs, std::string> parse_args(std::span<const std::string> args);

// The token variable the entry reads: --token-env when the arguments parse,
// else the default.
std::string token_env_name(std::span<const std::string> args);

// "http://" host ":" port path, host one of 127.0.0.1, localhost, [::1]; the
// path (query included) longer than "/". Every refusal is the usage text.
std::expected<BridgeTarget, std::string> parse_url(std::string_view url);
BridgeTarget socket_target(std::string socket, std::string path);

// The exact request bytes; the version header only when a version is given.
std::string build_request(const BridgeTarget& target, std::string_view token, std::string_view body,
                          const std::optional<std::string>& version);

enum class UpstreamFailure { socketUnavailable, unreachable, badResponse, tooLarge };

struct UpstreamResponse {
  std::uint16_t status = 0;
  std::string body;
};

// Tries each address of `list` in turn, each connect bounded by the connect
// time-out; the first connected socket (blocking, close-on-exec), or -1.
int connect_each(const addrinfo* list);

// One exchange over a connected stream socket `fd` (unix or TCP): writes the
// whole request, reads the head and the body within the bounds above. The
// caller owns and closes `fd`.
std::expected<UpstreamResponse, UpstreamFailure> exchange(int fd, std::string_view request);

// One compact JSON-RPC error line; `id_json` is the id as JSON text ("null").
std::string error_reply(std::string_view id_json, int code, std::string_view message);

// The reply for an HTTP answer: 200 the body (lossy UTF-8, trailing white space
// cut), 202 none, 401 -32001 "unauthorized", others -32603 "upstream status N".
std::optional<std::string> status_reply(std::uint16_t status, std::string_view body, std::string_view id_json);

// One input line: the reply to write, if any; a line whose trimmed text is
// over the endpoint's body limit is answered too_large_reply (logged
// "mcp_bridge outcome=tooLarge") and not forwarded. Diagnostics go to `err`.
std::optional<std::string> handle_line(const BridgeTarget& target, std::string_view token, BridgeSession& session,
                                       std::string_view line, std::FILE* err);

// The whole sub-command: 0 after a normal end (end of input, a line not
// UTF-8, a failed write), 2 after a start-up error. An input line is never
// held beyond the body limit and the margin: a longer one is answered
// too_large_reply as soon as the limit is passed, the rest of it skipped, and
// the lines after it are served. `token` is absent when the
// variable was unset, empty or not UTF-8.
int run(std::span<const std::string> args, const std::optional<std::string>& token, std::FILE* in, std::FILE* out,
        std::FILE* err);

}  // namespace mcp_bridge
