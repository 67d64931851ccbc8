// The private files that point a provider program at the application's
// browser MCP server: one folder per process in the system temporary folder
// (0700, owned by this user), each launch a new 0600 file in it, and the
// bearer token the program sends, which is only ever passed in the
// environment and never written or logged. The folder holds a file "lock"
// that its process keeps flock'd while it runs: the folder goes at the
// process's orderly end, and a later start removes those whose lock nobody
// holds (their process ended without it).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kit/io_error.hpp"

namespace gui {

// The process's browser MCP folder, "vantory-browser-mcp-<uuid>" in the
// system temporary folder, created 0700 on first use and remembered; a new
// one is made when the remembered path is no longer a directory of this
// user without group or other permission bits (a link is not followed).
kit::IoResult<std::filesystem::path> browser_mcp_dir();

// Removes the process's folder with what is in it (the files of agents
// still running included; a provider program reads its file once, at its
// start) and lets its lock go. False when none was made; a later launch
// makes a new one.
kit::IoResult<bool> remove_browser_mcp_dir();

// Removes the folders of earlier processes from the system temporary
// folder: those named as browser_mcp_dir names them, private to this user,
// whose "lock" file nobody holds. A folder without that file (an older
// program's, or one being made) and one whose lock is held (a live
// process's, this one's included) stay. Answers how many went.
kit::IoResult<std::size_t> sweep_browser_mcp_dirs();

// Writes `json` to a new file "browser-mcp-<agent>-<uuid>.json" in that
// folder (created exclusively, never through a link, 0600). The agent id is
// sanitised: ASCII letters, digits and "-" are kept, anything else is "_".
kit::IoResult<std::filesystem::path> write_browser_mcp_config(std::string_view agent_id,
                                                                               std::string_view json);

// Removes the agent's files from the process's folder (none when the
// folder was never made): its session is over, or a new launch replaces
// them (the provider program reads its file once, at its start).
void remove_browser_mcp_configs(std::string_view agent_id);

// A fresh bearer token: a random version-4 UUID as 32 lowercase hex digits.
// Fails only when the kernel's random source does.
kit::IoResult<std::string> new_browser_mcp_token();

// A random version-4 UUID, lowercase and hyphenated (kit::random_uuid_v4).
kit::IoResult<std::string> new_uuid_text();

// `agent_id` with every byte outside [A-Za-z0-9-] replaced by "_".
std::string sanitized_agent_id(std::string_view agent_id);

}  // namespace gui
