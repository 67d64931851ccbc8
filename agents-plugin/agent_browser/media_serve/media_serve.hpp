// Letting the interface play one video an agent named: the path the agent
// gave is resolved, checked to be a local video file, and exactly that file
// is allowed in the shell's asset: scope (for the whole application, for the
// rest of its run). Each grant or refusal is logged with the agent that
// asked.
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

// Allows one exact file in the asset scope; the error is the shell's text.
using AllowFile = std::function<std::expected<void, std::string>(const std::string& path)>;

// The resolved path of `path` (trimmed; "~/" under `home`, absolute, or
// relative to the agent's folder), allowed through `allow`. Refusals:
// "remote", "notVideo", "missing", "scope: <shell's text>".
std::expected<std::string, std::string> allow_media_at(std::string_view agent_id, const AgentPlace& place,
                                                       std::string_view path,
                                                       const std::optional<std::filesystem::path>& home,
                                                       const AllowFile& allow);

// The same for agent `agent_id` of project `project_id`, looked up in the
// plug-in's state (its codes returned as they are, not logged), with the
// user's home folder and the application's asset scope.
std::expected<std::string, std::string> allow_media(api::App& app, std::string_view project_id,
                                                    std::string_view agent_id, std::string_view path);

}  // namespace media_serve
