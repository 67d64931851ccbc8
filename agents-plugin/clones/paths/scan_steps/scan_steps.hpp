// Steps of the walks the clone code makes over what git prints and what a
// tree holds: the object ids of a git listing, paths relative to a root, and
// the entries of a spare's configuration refresh with safe relative paths.
// Each takes the next item or filters a list, keeps no state and takes no
// lock.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/paths/seed_types/seed_types.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The next object id of a git listing (`ls-remote --heads`, `rev-list`): the
// first white-space separated word of a line when it is at least 7
// hexadecimal digits of either case, whatever follows it; lines without one
// are passed over. `output` is left after the line the id came from (empty
// at the end, when there is none).
std::optional<std::string_view> next_object_id(std::string_view& output);

// Every object id of `output`, in order.
std::vector<std::string> object_ids(std::string_view output);

// `path` relative to `root`, compared component by component (doubled and
// trailing separators do not count); none when `path` lies outside it.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// The entries of a configuration refresh: one file taken from `origin` per
// key that is a safe relative path, in key order; other keys are dropped.
std::vector<SeededFile> safe_config_entries(const std::vector<std::string>& keys,
                                            const std::filesystem::path& origin);

}  // namespace agents::clone
