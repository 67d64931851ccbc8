// The names of a folder's scratch siblings: the staging folder a build
// publishes by one rename, and the trash a removal renames the folder to
// before deleting it. Both lie beside the folder and carry its name, the id of
// the process that made them and a counter: "<prefix><name>-<pid>-<n>".
// Everything that looks for a folder's leftovers derives their names from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

inline constexpr std::string_view kTrashPrefix = ".trash-";
inline constexpr std::string_view kBuildingPrefix = ".building-";

// "<prefix><name>-": how every scratch name made for a folder named `name`
// begins.
std::string scratch_stem(std::string_view prefix, std::string_view name);

// "<prefix><name>-<pid>-<counter>".
std::string scratch_name(std::string_view prefix, std::string_view name, std::int64_t pid, std::uint64_t counter);

// The name of the folder a scratch name was made for: `file_name` without
// `prefix` and its last two "-"-separated parts, which must be one or more
// ASCII digits each; none when it is not such a name or that folder name is
// empty. A prefix match alone also takes the leftovers of "<name>-more".
std::optional<std::string> parse_scratch_name(std::string_view file_name, std::string_view prefix);

}  // namespace agents::clone
