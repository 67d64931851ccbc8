// A project folder's identity, taken from the file system (inode, device,
// birth time) and anchored in git (the root commits of HEAD): whether a folder
// is still the project's, finding a project's folder again after it was moved
// or renamed beside its old place, renaming a folder safely and checking new
// folder names.
//
// No function here takes a lock. root_commit and find_moved start git and read
// directories, so callers keep them out of every store lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "kit/io_error.hpp"

namespace project_identity {

using workspace::ProjectIdentity;

// The words of a mismatch.
inline constexpr std::string_view kInodeMismatch = "inode-mismatch";
inline constexpr std::string_view kBirthMismatch = "birth-mismatch";
inline constexpr std::string_view kRootCommitMismatch = "root-commit-mismatch";

// The folder's inode, device and birth time, read without following a final
// symbolic link; none when its status cannot be read. The birth time is
// absent where the file system keeps none, before the epoch and when its
// nanoseconds do not fit in 64 bits. No root commit.
std::optional<ProjectIdentity> capture_stat(const std::filesystem::path& path);

// The nanoseconds of a birth time: seconds * 10^9 + nanoseconds when at or
// after the epoch and the sum fits in 64 bits, else none.
std::optional<std::uint64_t> birth_ns(std::int64_t sec, std::uint32_t nsec);

// The root commits of the folder's HEAD, sorted in byte order and joined by
// ","; none when git fails there or names none. The walk has git's default
// budget (agents::clone::default_git_budget()).
std::optional<std::string> root_commit(const std::filesystem::path& folder);

// The budget of the walk for a folder being added as a project: the page
// waits for that answer, and a history too long to walk by then (hundreds of
// thousands of commits, a slow disk) leaves the identity without its root
// commit rather than the page without its answer.
inline constexpr std::chrono::milliseconds kAddRootCommitBudget = std::chrono::seconds(3);

// A walk for the root commits within a budget of its own.
struct RootCommitWalk {
  std::optional<std::string> root_commit;  // as root_commit answers it
  bool timed_out = false;                  // git was ended at the budget's deadline
};
RootCommitWalk root_commit_within(const std::filesystem::path& folder, std::chrono::milliseconds budget);
// The same from git's output of `rev-list --max-parents=0 HEAD`.
std::optional<std::string> root_commit_from_lines(std::string_view output);

// Whether `found` describes the folder `stored` was taken from. A match
// answers the flag "the root commits were not compared" (one of them is
// absent); a mismatch answers one of the words above.
std::expected<bool, std::string_view> match_identity(const ProjectIdentity& stored, const ProjectIdentity& found);

// Whether both paths can be read (links followed) and have equal device and
// inode numbers; false when either cannot be read.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Renames the folder. With `replace_allowed` an existing target is replaced as
// the system allows; without it the rename is exclusive (renameat2 with
// RENAME_NOREPLACE) and fails when the target exists, or where the file
// system refuses the flag, never falling back. A path holding a NUL character
// fails with InvalidInput.
kit::IoResult<> rename_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                              bool replace_allowed);

// The name trimmed of white space, or why it cannot be a folder name: "the
// name is empty", "that name is reserved", "the name cannot contain '/'",
// "the name is too long" (over 255 bytes).
std::expected<std::string, std::string> validate_folder_name(std::string_view name);

// A folder found again beside the old place.
struct Moved {
  std::filesystem::path path;
  ProjectIdentity identity;  // captured, with its root commit
  bool root_not_compared = false;
};

// Looks among the siblings of `old_path` (in listing order) for the directory
// that `stored` describes: not `old_path` itself, not one in `skip`, not a
// symbolic link, with the stored inode and the stored device or equal birth
// times, and matching by match_identity once its root commit is known. None
// when no sibling matches or the parent cannot be listed.
std::optional<Moved> find_moved(const std::filesystem::path& old_path, const ProjectIdentity& stored,
                                const std::set<std::filesystem::path>& skip);

}  // namespace project_identity
