// The last step of a replacing copy: the temporary file, written inside an
// open directory, takes the final name there.
#pragma once

#include <string_view>

#include "agents-plugin/clones/copy/contained_write/error.hpp"
#include "agents-plugin/clones/copy/contained_write/unique_fd.hpp"

namespace contained_write {

// Renames `temp_name` to `final_name` within `dir`, both names relative to
// the descriptor (renameat), so no path outside the directory is followed; an
// existing final name is replaced as rename replaces it. On failure, and when
// a name holds a NUL byte, the temporary file is removed (unlinkat) unless
// `keep` is set, and the error is returned. `dir` is closed in every case.
ContainResult<> persist_in_dir(UniqueFd dir, std::string_view temp_name, std::string_view final_name,
                               bool keep = false);

}  // namespace contained_write
