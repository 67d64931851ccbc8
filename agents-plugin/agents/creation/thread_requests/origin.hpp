// Matching a thread request's git remote to a project: the remote key that
// leaves host, scheme and ".git" out, and the walk over a project snapshot
// that asks each project's folder for its origin.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace thread_requests {

// A project as the scan sees it, copied under the workspace mutex.
struct ProjectRef {
  std::string id;
  std::filesystem::path folder;
};

// "owner/repo" for ":Owner/Repo.git", "https://h/owner/repo/" or
// ":22/OWNER/repo": trimmed, trailing slashes and then one ".git" off (when
// at least 4 bytes are left), split at ':' and '/', the last two pieces
// lower-cased (ASCII); none with fewer than two pieces.
std::optional<std::string> remote_key(std::string_view remote);

// The first `n` characters (Unicode scalar values) of `text`.
std::string truncate_chars(std::string_view text, std::size_t n);

// The origin URL of the repository at `folder` (`git -C <folder> remote
// get-url origin`), trimmed, invalid UTF-8 replaced; none when git cannot be
// started, fails, or prints only white space. Blocks up to 10 s.
std::optional<std::string> origin_url(const std::filesystem::path& folder);

// From `pos` on, the first project whose origin gives `key`; `pos` is left
// just after it (at the end when none matched). One git run per project looked at.
std::optional<std::size_t> next_project_with_origin(const std::vector<ProjectRef>& projects, std::size_t& pos,
                                                    std::string_view key);

}  // namespace thread_requests
