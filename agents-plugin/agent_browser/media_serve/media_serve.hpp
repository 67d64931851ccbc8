// Letting the interface play one video an agent named: the path the agent
// gave is resolved, checked to be a local video file, and exactly that file
// is granted on the application's loopback HTML server behind a token of
// its own (for the rest of the run), which the agent's HTML pages do not
// have, and whose address the interface plays: the
// media element's GStreamer pipeline reads http, never a custom scheme. Each
// grant or refusal is logged with the agent that asked.
//
// Threads: blocks on the file system; run it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace api {
class App;
}

namespace media_serve {

// True when the last component of `path` (split at "/" and "\") has the
// extension mp4, m4v, mov, ogv or webm (ASCII case ignored); a name whose
// last "." is its first or last character has none.
bool is_video_name(std::string_view path);

// The agent's working folder and whether it runs on a host.
struct AgentPlace {
  std::filesystem::path cwd;
  bool remote = false;
};

// Grants one exact file (a canonical absolute path) and answers the address
// it is played from; the error is the server's text.
using GrantFile = std::function<std::expected<std::string, std::string>(const std::filesystem::path& file)>;

// The address of `path` (trimmed; "~/" under `home`, absolute, or relative
// to the agent's folder) once resolved and granted through `grant`.
// Refusals: "remote", "notVideo", "missing", "scope: <server's text>".
std::expected<std::string, std::string> allow_media_at(std::string_view agent_id, const AgentPlace& place,
                                                       std::string_view path,
                                                       const std::optional<std::filesystem::path>& home,
                                                       const GrantFile& grant);

// The same for agent `agent_id` of project `project_id`, looked up in the
// plug-in's state (its codes returned as they are, not logged), with the
// user's home folder and the application's HTML server: the answer is
// "http://127.0.0.1:<port>/<token>/<the file's path>".
std::expected<std::string, std::string> allow_media(api::App& app, std::string_view project_id,
                                                    std::string_view agent_id, std::string_view path);

}  // namespace media_serve
