// Where the leftover scratch entries of a folder live: beside it, named
// "<name>.trash-..." and "<name>.building-...".
#pragma once

#include <string>
#include <vector>

#include "agents-plugin/cleanup/footprint.hpp"

namespace cleanup {

// The folder's parent with the prefixes "<name>.trash-" and "<name>.building-"
// (in that order); none when the folder has no parent or no name.
std::vector<Siblings> scratch_siblings(const std::string& folder);

}  // namespace cleanup
