// The build and cache directory names a clone's listings, its baseline and
// what it carries all leave out.
#pragma once

#include <string_view>

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// False when a normal component of the relative path `path` (not a root, "."
// or "..") is exactly one of the build or cache directory names ("out",
// "dist", "build", "node_modules", "target", ".cache", ...); true otherwise,
// also for an empty path.
bool outside_build_dirs(std::string_view path);

}  // namespace agents::clone
