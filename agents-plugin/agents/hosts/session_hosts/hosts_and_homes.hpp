// Where an agent's session lives beyond its working directory: the SSH host
// it runs on, the private configuration homes of bare agents, and three
// small request helpers of the page commands (the HTML viewer's target, the
// HTML file-name test and the upload command's percent-encoded headers).
//
// Any thread may call these; the workspace mutex is held only to copy a host
// record out, and socket-path or directory creation happens after it is
// released. Nothing here logs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kit/dirs.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// What a command needs to run something on an agent's SSH host.
struct RemoteHost {
  std::string ssh_target;  // the host record's alias
  std::filesystem::path control_path;  // the host's ControlMaster socket
  std::optional<std::string> remote_claude_path;
};

// The SSH connection of a host, as its transport sees it.
struct HostEndpoint {
  std::string ssh_target;
  std::string control_path;
};

// The host `host_id` of the in-memory workspace ("host is unreachable over
// SSH" when there is none), with its control socket path (its directory
// created; that failure's text is the error).
std::expected<RemoteHost, std::string> remote_host(agents_plugin::AppState& state, std::string_view host_id);

// The host `host_id` ("hostUnknown" when there is none, or when its record
// has no alias to reach it by) through its transport connection facts.
std::expected<HostEndpoint, std::string> host_for_agent(agents_plugin::AppState& state, std::string_view host_id);

// The configuration homes of bare agents below the application-private
// folder "agents": "bare-claude" (CLAUDE_CONFIG_DIR) and "bare-codex"
// (CODEX_HOME), created with their missing parents, each 0700 (they hold
// credentials). Any failure gives none, and the caller falls back to the
// provider's default home.
std::optional<std::filesystem::path> bare_config_dir(const kit::AppHandle& app);
std::optional<std::filesystem::path> bare_codex_dir(const kit::AppHandle& app);

// True when the last piece of `path` (split at "/" and "\") ends in ".html"
// or ".htm", ASCII case ignored, and is more than the suffix.
bool is_html_name(std::string_view path);

// The canonical path of the HTML file `requested` (trimmed; absolute, or
// relative to `root`) inside `root`: "fileNotFound", "notAnHtmlFile" (before
// any file-system access), "outsideAgentFolder" (compared by components,
// after links are resolved).
std::expected<std::filesystem::path, std::string> resolve_html_target(const std::filesystem::path& root,
                                                                      std::string_view requested);

// The request's headers, in the page's order.
using HeaderList = std::span<const std::pair<std::string, std::string>>;

// The first header named `name` (names compared case-insensitively); null
// when there is none.
const std::pair<std::string, std::string>* find_header(HeaderList headers, std::string_view name);

// The value of header `name` (found by find_header),
// percent-decoded: "missing {} header", "{} header is not ASCII", "{} header
// is not valid percent-encoded UTF-8". A plus sign stays a plus sign.
std::expected<std::string, std::string> decoded_header(HeaderList headers, std::string_view name);

}  // namespace gui
