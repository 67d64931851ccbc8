// The seed apply: the files of a seed plan copied into a clone on this
// computer from the project folder or a sibling clone, never writing outside
// the clone, even through a link that is there already or appears meanwhile.
// Blocks its thread on file copies and at most one git run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents-plugin/clones/paths/seed_types/seed_types.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// What became of one planned file.
struct SeedOutcome {
  std::string rel;
  std::optional<std::string> refusal;  // "unsafeRelpath", "symlinkEscape" or "ioError"; present exactly when !done
  bool done = false;                   // copied, or skipped by rule (tracked, no source, already there)

  bool operator==(const SeedOutcome&) const = default;
};

// Copies `files` into `clone_root`, one outcome each in plan order. Skipped:
// a project file git tracks in the clone, a source that is no regular file
// (or is gone), a sibling's file where the clone has something already, a
// project file whose copy has its size and modification time. Each refusal
// or failure is logged and the next file follows; an INFO line sums up
// (none for an empty plan).
std::vector<SeedOutcome> seed_apply(const std::vector<SeededFile>& files, const std::filesystem::path& clone_root);

// The paths git tracks in a clone (`git ls-files -z`); none when git fails.
using TrackedPaths = std::set<std::string, std::less<>>;
std::optional<TrackedPaths> tracked_paths(const std::filesystem::path& clone);

// Whether any of `files` comes from the project folder: only those are
// checked against the tracked paths.
bool seeds_from_project(const std::vector<SeededFile>& files);

// seed_apply with the clone's tracked paths listed beforehand (none: git
// could not list them, and no project file is skipped as tracked), for a
// caller that lists them while other work runs.
std::vector<SeedOutcome> seed_apply(const std::vector<SeededFile>& files, const std::filesystem::path& clone_root,
                                    const std::optional<TrackedPaths>& tracked);

}  // namespace agents::clone
