// The files of a clone that git does not carry, as git lists them: the
// ignored listing (wholly ignored folders walked, generated folders left
// out, a nested repository kept as one "dir/" entry), the untracked listing,
// and the filter that keeps the paths worth promoting or seeding. Runs git and
// walks folders: blocks its thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The generated-folder names a listing never enters (whole components,
// case-sensitive).
bool is_generated_dir_name(std::string_view name);

// Whether `dir` holds an entry ".git" of any kind (a folder, a file, a link,
// even one that leads nowhere).
bool has_git_entry(const std::filesystem::path& dir);

// The pieces of `text` between NUL bytes, empty pieces skipped (git's -z lists).
std::vector<std::string> split_nul(std::string_view text);

// `git ls-files --others --ignored --exclude-standard --directory -z -- .` in
// `clone`, wholly ignored folders walked. None when git fails; `walk_error`
// when a folder of the walk could not be read completely (those items skipped).
struct IgnoredListing {
  std::vector<std::string> paths;  // in listing order
  bool walk_error = false;
};
std::optional<IgnoredListing> ignored_listing(const std::filesystem::path& clone);

// `git ls-files --others --exclude-standard -z` in `clone`; none when git fails.
std::optional<std::vector<std::string>> untracked_listing(const std::filesystem::path& clone);


}  // namespace agents::clone
