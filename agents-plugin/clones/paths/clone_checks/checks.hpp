// Small decisions the clone code takes over lists it already holds: whether a
// checkout abort named a path git does not know (the one check here that runs
// git), which checkout collisions the user allowed, whether a retried checkout hit a
// file already moved aside, whether a diverged report includes the detached
// head, which untracked files matter, and whether a branch name has a byte
// outside the allowed set. Paths are relative, '/'-separated, as git prints
// them; every comparison is exact, byte for byte, with no case folding.
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace agents::clone {

// True when every colliding path equals some allowed path; true when
// nothing collides.
bool collisions_all_allowed(std::span<const std::string> colliding, std::span<const std::string> allowed);

// True when some path named by a checkout abort is missing from `folder`
// (looked up without following a final link) and git knows nothing of it:
// `diff --name-only HEAD` when the folder has a commit, else `ls-files
// --cached`, each with the path as a ":(literal)" pathspec, printed nothing
// (git failing counts as nothing). Runs no git for paths that are present.
bool abort_names_unknown_path(const std::filesystem::path& folder, std::span<const std::string> named);

// True when the retried checkout's abort names a path already moved aside;
// false when either list is empty.
bool retry_names_rescued_path(std::span<const std::string> named, std::span<const std::string> moved);

// (ref name, commit id): "HEAD" for a detached head, else a full ref.
using DivergedRef = std::pair<std::string, std::string>;

// True when some diverged ref is exactly "HEAD".
bool diverged_includes_head(std::span<const DivergedRef> refs);

// Whether `entries` cover `path`:
// - "dir/" covers the folder dir and every path below it ("/" alone covers nothing);
// - an entry with '*' is matched against the file name (after the last '/'):
//   "*x" means it ends with x, "x*" that it starts with x, any other '*'
//   position that it equals the entry;
// - an entry with '/' covers the path equal to it;
// - any other entry covers a path one of whose components equals it.
// An empty list covers nothing.
bool path_matches_any(std::string_view path, std::span<const std::string> entries);

// Whether the file name (after the last '/', the whole path when there is
// none) is exactly "Desktop.ini", ".DS_Store" or "Thumbs.db".
bool is_os_junk_file(std::string_view path);

// The untracked paths that are neither OS junk files nor covered by `entries`.
std::set<std::string> meaningful_untracked(const std::set<std::string>& untracked,
                                           std::span<const std::string> entries);

// True when some byte of `name` is not an ASCII letter, a digit, '-', '.',
// '/' or '_' (so any non-ASCII name has one); false for an empty name. The
// rest of the branch-name rule is the caller's.
bool branch_name_has_bad_byte(std::string_view name);

}  // namespace agents::clone
