// The MCP configuration a relay-enabled Claude Code child is started with: a
// small JSON file naming the "vantory-browser" server (the agent's endpoint on
// this engine, over HTTP on a loopback port or through `mcp-bridge` on a unix
// socket), passed with `--mcp-config`, and the agent's fresh token, which goes
// into the child's environment only: the file refers to it as
// "${VANTORY_BROWSER_MCP_TOKEN}".
//
// Contract: every function is thread-safe; the setters are quick, but
// write_mcp_config, grant_for_spawn and remove_config_file touch the file
// system and run on the blocking pool, never on an io thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/relays/relay_state.hpp"
#include "kit/io_error.hpp"

namespace browser_relay {

// The environment variable that carries the token to the child and that the
// configuration file names.
inline constexpr std::string_view kTokenEnv = "VANTORY_BROWSER_MCP_TOKEN";
// The MCP server's name in the configuration file.
inline constexpr std::string_view kServerName = "vantory-browser";

// The engine listens neither on a port nor on a socket it knows the path of.
struct NoListener {};

// The grant (token and file) written for a spawn, no listener, or the error
// that kept the file from being written.
using WriteOutcome = std::variant<Grant, NoListener, kit::IoError>;

// The configuration target lives in the relay (BrowserRelay::config_target).

// Replaces the configuration directory.
void set_config_dir(BrowserRelay& relay, std::filesystem::path dir);
// Makes `socket` absolute (against the current directory when that can be
// read); when it has a parent, <parent>/browser-mcp becomes the directory.
// The absolute path is recorded unless a socket path was recorded before.
void set_socket(BrowserRelay& relay, const std::filesystem::path& socket);
// Records the bound loopback port unless one was recorded before; the port
// selects the HTTP form.
void set_port(BrowserRelay& relay, std::uint16_t port);

// Blocking. Chooses the form (port first, then socket), makes a token and
// creates the directory (0700) and a new file (0600) holding the form; the
// directory, when none is set, is "browser-mcp-<32 hex>" in TMPDIR (or /tmp),
// made once and kept. A file created before a failed write is left in place.
WriteOutcome write_mcp_config(BrowserRelay& relay, std::string_view agent_id);

// Blocking. write_mcp_config, logged as `browser_relay_token` when it gives
// no grant; with a grant "--mcp-config" and the file path are appended to
// `argv`.
std::optional<Grant> grant_for_spawn(BrowserRelay& relay, std::string_view agent_id, std::vector<std::string>& argv);

// The HTTP form, compact, keys in the fixed order.
std::string mcp_config_http(std::uint16_t port, std::string_view agent_id);
// The bridge form, compact, keys in the fixed order.
std::string mcp_config_bridge(std::string_view exe, std::string_view socket, std::string_view agent_id);

// The agent id as one URL path segment: every byte outside A-Za-z0-9-._~ as
// %XX (upper-case hex), so that an id with "/", "?", "#", "%", a space or
// non-ASCII letters still names its own endpoint; ordinary ids are unchanged.
std::string encode_agent_segment(std::string_view agent_id);

// The file name for `agent_id` with `hex32` as its random part: every
// character (a UTF-8 sequence counts once) other than an ASCII letter, digit
// or "-" as "_", then "-", the digits and ".json".
std::string config_file_name(std::string_view agent_id, std::string_view hex32);

// The running program's path (the target of /proc/self/exe) without the
// " (deleted)" mark of a replaced program file.
std::expected<std::filesystem::path, kit::IoError> own_executable();
// `text` without a trailing " (deleted)".
std::string without_deleted_mark(std::string text);

// Blocking. Deletes a configuration file, ignoring every error.
void remove_config_file(const std::filesystem::path& file);

}  // namespace browser_relay
