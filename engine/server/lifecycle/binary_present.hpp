// Whether the engine's own program is still on disk: the reaper ends an
// engine whose executable was removed, and /ready reports it.
//
// Contract: blocking (small file-system reads); callers on a reactor thread
// run it on the blocking pool.
#pragma once

#include <filesystem>

namespace server {

class Shared;

// The running executable is present and, when a launcher was given, so is the
// launcher. An executable whose link cannot be read counts as present.
bool binary_present(const Shared& shared);
// A regular file (links followed) is there; for a path ending in " (deleted)",
// the path without that suffix is.
bool path_present(const std::filesystem::path& path);

}  // namespace server
