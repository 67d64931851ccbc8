// Where the leftover scratch entries of a folder live: beside it, named as the
// clone code names them, ".trash-<name>-..." and ".building-<name>-..."
// (agents-plugin/clones/paths/clone_names/scratch_name.hpp).
#pragma once

#include <string>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/footprint.hpp"

namespace cleanup {

// The folder's parent with the prefixes ".trash-<name>-" and ".building-<name>-"
// (in that order); none when the folder has no parent or no name.
std::vector<Siblings> scratch_siblings(const std::string& folder);

}  // namespace cleanup
