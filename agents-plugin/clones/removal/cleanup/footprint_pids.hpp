// The host scan's step: the processes that still work inside a cleanup's
// footprint (its roots, its scratch siblings, and paths the caller adds), so
// that the cleanup can stop them first. Pure over the caller's values;
// paths are compared by text, component by component.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/footprint.hpp"
#include "agents-plugin/clones/removal/process_scan/scan.hpp"

namespace cleanup {

// The pid of the next row of `rows` whose path begins with a root's path or
// one of `extra`, or lies strictly below a siblings entry's folder with a
// first name there (a plain name in valid UTF-8) that begins with the entry's
// prefix (bytes; an empty prefix takes every name). `rows` is left after that
// row (empty at the end).
std::optional<std::uint32_t> next_footprint_pid(std::span<const folder_holders::ProcessRow>& rows,
                                                const Footprint& footprint, const std::vector<std::string>& extra);

}  // namespace cleanup
