// One-branch fetches from origin: a clone's (with its last-fetch marker) and
// a project folder's, the refresh of a clone that has not fetched for a
// while, putting a reopened session's clone on its own branch (with its
// marker), and the branch-state queries that feed the seed plan. Every fetch
// moves one branch and runs within the network budget (10 s by default).
// Blocks its thread: callers keep it off io threads and out of any store lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "kit/capture.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// Inside a clone's .git folder: the UNIX time in whole seconds of its last
// successful clone_fetch (decimal digits, no line break), and the empty file
// that says a reopened session put the clone on a branch of its own.
inline constexpr std::string_view kLastFetchMarker = "vantory-last-fetch";
inline constexpr std::string_view kReopenedBranchMarker = "vantory-reopened-branch";

// A last fetch this many seconds old or older (or none) is stale.
inline constexpr std::int64_t kFetchStaleSeconds = 90;

// What the network steps of the clone code run with: the budget of every
// fetch, set-head and nested pull, and the wall clock the last-fetch marker is
// read and written against. Tests shorten the one and set the other.
struct GitTiming {
  subprocess::CaptureBudget network = limited_git_budget();
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// "+refs/heads/<b>:refs/remotes/origin/<b>".
std::string one_branch_refspec(std::string_view branch);

// Fetches origin's `branch` into the clone (origin's SSH settings, the
// network budget). Yes on exit 0, after writing the last-fetch marker and
// logging "INFO clone_fetch clone= branch= dur_ms="; no with a WARN when git
// could not start, outlived the budget or exited otherwise (the caller then
// resets onto the refs the clone already carries).
bool clone_fetch(const std::filesystem::path& clone, std::string_view branch, const GitTiming& timing = {});

// The same fetch of the project folder's default branch; no marker, never
// fails ("WARN base fetch skipped for {P}: ..." when it cannot be done).
void base_fetch(const std::filesystem::path& project, const GitTiming& timing = {});

// <clone>/.git/vantory-last-fetch when .git is a folder (links followed).
std::optional<std::filesystem::path> last_fetch_marker_path(const std::filesystem::path& clone);
// Seconds since the clone's last fetch: none without a marker, an unreadable
// one, one that is not an optional "+" and decimal digits (white space
// trimmed), a time in the future or a clock before 1970.
std::optional<std::int64_t> last_fetch_age(const std::filesystem::path& clone, const GitTiming& timing = {});
// Writes the marker with the current time; errors ignored.
void write_last_fetch(const std::filesystem::path& clone, const GitTiming& timing = {});

// Fetches the clone's default branch when its last fetch is stale.
void refresh_if_stale(const std::filesystem::path& clone, const GitTiming& timing = {});

// Whether <clone>/.git/vantory-reopened-branch is a regular file (links followed).
bool has_reopened_branch_marker(const std::filesystem::path& clone);

// Whether `folder` is a git tree whose origin's default branch is `branch`.
bool is_origin_default_branch(const std::filesystem::path& folder, std::string_view branch);

// Puts a reopened session's clone on the branch it worked on: yes when the
// clone is now on `requested` (fetched from origin, checked out with
// `--no-overwrite-ignore -B`, untracked files cleared, the reopened-branch
// marker written, "INFO clone_reopen_branch agent= outcome=named"). No,
// leaving the clone on its default branch as it is, when the name is absent,
// blank or not a valid branch name, the clone has no contained git data or the
// name is the default branch's (none of these logged here), when clone_work
// finds work in the clone or cannot read its status (a WARN "outcome=default
// reason=work|status-unreadable"; nothing fetched), or when the branch is not
// on origin or cannot be checked out, as when it tracks a file the clone
// ignores ("outcome=default reason=not-on-origin|checkout-failed"). A link at
// the marker's name is not written through (a WARN marker_write_failed).
bool reopen_branch(const std::filesystem::path& clone, std::optional<std::string_view> requested,
                   std::string_view agent_id, const GitTiming& timing = {});

// Whether the folder's local default branch lies strictly behind origin's;
// `unborn` is the answer for a repository without a commit.
bool base_behind_origin(const std::filesystem::path& folder, bool unborn);
// The same for a repository with a commit; none when HEAD is unborn, so a
// caller works out the unborn answer (a few git runs) only when it is needed.
std::optional<bool> born_base_behind_origin(const std::filesystem::path& folder);

// A folder with the origin URL it has, if any.
struct FolderOrigin {
  std::filesystem::path folder;
  std::optional<std::string> origin;
};

// Whether origin's default branch is already present in the project folder
// (when its origin is the wanted one) or in a sibling clone of the wanted
// origin, in that order; no without a wanted origin.
bool origin_ref_available(const std::filesystem::path& project, const std::optional<std::string>& project_origin,
                          const std::optional<std::string>& wanted_origin, const std::vector<FolderOrigin>& siblings);

}  // namespace agents::clone
