// Where clones live on this computer and how their folders are named: the
// project and agent clone folders under ~/.vantory/projects, the spare clone,
// the scratch siblings a build or a removal uses, the markers inside a clone,
// the heavy folder names the copies treat apart, and which branch names from a
// past session may be checked out. Pure naming: the only file-system access is
// the existence probe of scratch_sibling.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/user_home.hpp"

// The folder ".vantory" in the directory named by HOME (read now, never
// cached); kit holds the rule, below the rooms that need it.
using kit::vantory_home_dir;

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

inline constexpr std::string_view kProjectsDirName = "projects";
inline constexpr std::string_view kSparePrefix = ".spare-";
inline constexpr std::string_view kGitIsolatingName = ".vantory-git-isolating";
inline constexpr std::string_view kRestoreStagingName = "vantory-restore";  // inside the clone's .git
inline constexpr std::string_view kWarmingMark = ".vantory-warming";        // part of a leftover's name
inline constexpr std::string_view kProjectFallback = "proj";
inline constexpr std::string_view kAgentFallback = "agent";

// Dependency and build-output folders, exact and case-sensitive whole names.
inline constexpr std::array<std::string_view, 9> kHeavyDirNames = {
    "node_modules", "target", ".build", ".next", ".nuxt", ".gradle", ".dart_tool", ".svelte-kit", "__pycache__"};

bool is_heavy_dir_name(std::string_view name);

// A folder name containing ".vantory-warming": a leftover discarded on sight.
bool is_warming_leftover_name(std::string_view name);

// The word of `text` (ASCII letters lower-cased and digits kept, every run of
// other characters one "-" between them, at most 32 characters, no "-" at
// either end; `fallback` when nothing is left), then "-" and `id` unchanged.
std::string clone_dir_name(std::string_view text, std::string_view id, std::string_view fallback);

// ~/.vantory/projects; fails as vantory_home_dir does.
std::expected<std::filesystem::path, std::string> projects_dir();

// <projects>/<project clone name>/<agent clone name>.
std::expected<std::filesystem::path, std::string> agent_clone_dir(std::string_view project_name,
                                                                  std::string_view project_id,
                                                                  std::string_view agent_name,
                                                                  std::string_view agent_id);

// <base>/<project clone name>/.spare-<project id>, and the same under the
// local projects folder.
std::filesystem::path spare_clone_dir_under(const std::filesystem::path& base, std::string_view project_name,
                                            std::string_view project_id);
std::expected<std::filesystem::path, std::string> spare_clone_dir(std::string_view project_name,
                                                                  std::string_view project_id);

// False only when `path` lies strictly inside the local projects folder: an
// absolute path that begins, component by component, with the folder and
// names something below it with no "." or ".." on the way. The folder itself,
// a relative path and any path while HOME is not set are outside. What may
// delete a clone on this computer keeps everything outside.
bool is_outside_projects_dir(const std::filesystem::path& path);

// The names of `path` below the local projects folder, when it lies strictly
// inside it (as is_outside_projects_dir reads it); none otherwise.
std::optional<std::vector<std::string>> names_below_projects_dir(const std::filesystem::path& path);

// True when `path` is an agent's clone folder: exactly <projects>/<project
// folder>/<agent folder>, the agent folder named as is_agent_clone_name
// reads it. Neither a project's whole clone folder, nor its spare, nor a
// sibling agent's clone passes: a record naming any of them keeps its clone.
bool is_agent_clone_dir(const std::filesystem::path& path, std::string_view agent_id);

// True when `name` is the last folder of an agent's clone: a word followed
// by "-<agent id>" (as this computer names it) or exactly `agent_id` (as a
// host names it).
bool is_agent_clone_name(std::string_view name, std::string_view agent_id);

// The first "<parent>/<prefix><name>-<pid>-<n>", n = 0..9999, with no
// file-system entry (a failed probe counts as free); none for a path without
// a parent or a final name, or when every candidate exists. Creates nothing:
// the caller's mkdir or rename claims the name.
std::optional<std::filesystem::path> scratch_sibling(const std::filesystem::path& path, std::string_view prefix);

// A branch name from a past session that may be checked out: 1 to 255 bytes
// of ASCII letters, digits and "-._/"; not "HEAD"; not beginning with "-", "."
// or "/"; not ending with ".", "/" or ".lock"; without "..", "//" or "/.".
bool is_valid_branch_name(std::string_view name);

}  // namespace agents::clone
