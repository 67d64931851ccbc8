// The bounded baseline of an agent's clone: the file fingerprints that are
// kept, in the workspace file and in every form sent to the interface. Paths
// inside build and cache directories are dropped and at most 2000 are kept,
// so a record stays small however many files its clone holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// Fingerprint per relative file path, ordered by the path's bytes.
using Fingerprints = std::map<std::string, std::uint64_t, std::less<>>;

inline constexpr std::size_t kMaxBaselineEntries = 2000;

// False when a normal component of the relative path `path` (not a root, "."
// or "..") is exactly one of the build or cache directory names ("out",
// "dist", "build", "node_modules", "target", ".cache", ...); true otherwise,
// also for an empty path.
bool outside_build_dirs(std::string_view path);

// Calls `f(path, fingerprint)` for the entries the bound keeps: in ascending
// byte order of the path, those outside build directories, the first 2000.
template <class F>
void for_each_bounded(const Fingerprints& map, F&& f) {
  std::size_t kept = 0;
  for (const auto& [path, fingerprint] : map) {
    if (kept == kMaxBaselineEntries) return;
    if (!outside_build_dirs(path)) continue;
    f(path, fingerprint);
    ++kept;
  }
}

// The entries of `map` that the bound keeps.
Fingerprints bounded_baseline(const Fingerprints& map);

// Removes from `map` the entries that the bound does not keep.
void bound_in_place(Fingerprints& map);

}  // namespace agents::clone
