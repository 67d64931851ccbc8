// The files of an agent's working tree as the page searches them: listed
// with git in a git work tree, else by a bounded walk, on this computer or on
// the agent's host, then ranked against the query. Never writes to disk.
//
// Blocks (child processes, the file system, a remote run up to 20 s).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/session_services/services.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

inline constexpr std::size_t kListRecordCap = 20000;
inline constexpr std::size_t kListResultCap = 500;
inline constexpr std::size_t kListWalkDepth = 12;  // levels below the working directory
inline constexpr std::size_t kListRemoteOutputCap = 16777216;
inline constexpr std::chrono::seconds kListRemoteBudget{20};

struct ThreadFileEntry {
  std::string path;  // relative, "/"-separated, no "." or ".." component
  bool is_dir = false;
  friend bool operator==(const ThreadFileEntry&, const ThreadFileEntry&) = default;
};

struct FileListing {
  std::vector<ThreadFileEntry> entries;  // discovery order
  std::size_t examined = 0;
  bool truncated = false;
};

// The ranked entries, at most min(limit, 500). Errors: "badRequest", the
// snapshot's and working directory's, "cloneNotReady", "projectFolderMissing",
// "hostUnknown", "hostUnreachable", "listFilesFailed".
Service<std::vector<ThreadFileEntry>> list_thread_files(agents_plugin::AppState& state, std::string_view project_id,
                                                        std::string_view agent_id, std::string_view query,
                                                        std::uint32_t limit);

// Breadth first from `root`, entries of a folder in byte order, ".git"
// skipped, links not followed, 12 levels, 20,000 entries.
FileListing walk_files_bounded(const std::filesystem::path& root);

// The tree of a git work tree as `git ls-files` gives it, stopped at 20,000
// records; none when `root` is no work tree or git fails.
std::optional<FileListing> git_files_bounded(const std::filesystem::path& root);

// Exact, prefix, contains, then in-order characters (or the last segment),
// case ignored; discovery order within each; cut to min(limit, 500).
std::vector<ThreadFileEntry> rank_files(std::vector<ThreadFileEntry> entries, std::string_view query,
                                        std::uint32_t limit);

// The "f "/"d " records of the host's listing script.
FileListing parse_remote_listing(std::string_view output, bool cut);

// Empty, or not starting with "/" and without a ".." component ("/" or "\").
bool valid_list_query(std::string_view query);

}  // namespace gui
