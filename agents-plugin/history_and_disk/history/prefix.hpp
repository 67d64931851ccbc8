// The working-folder prefixes (`cwdPrefixes`) the history search sends with
// its query to each source: this computer's engine, and the engine of each
// remote host. Pure functions over values the caller copied out of the
// workspace; nothing here locks or reads files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace history {

// A directory path (raw bytes) as a prefix: decoded as UTF-8 with U+FFFD for
// every invalid sequence, then one "/" appended unless the text already ends
// with one. Only the last character is looked at ("a//" stays "a//"); the
// empty path gives "/".
std::string dir_string_with_slash(std::string_view path);

// The folder of this user's clones, ~/.vantory/projects (HOME read now); none
// when HOME is not set or not an absolute path.
std::optional<std::filesystem::path> local_clone_root();

// This computer's prefixes: the clone root as a prefix (when known), then each
// project's folder in workspace order, decoded as above but with no "/"
// added. An empty path, and a text already in the list, are skipped.
std::vector<std::string> local_cwd_prefixes(const std::optional<std::filesystem::path>& clone_root,
                                            const std::vector<workspace::Project>& projects);

// A remote host's prefixes: its clones folder (<remoteBaseRoot>/clones, one
// "/" between the two) as a prefix, alone. A host without a base root, or
// with an empty one, has none.
std::vector<std::string> host_cwd_prefixes(const workspace::Host& host);

}  // namespace history
