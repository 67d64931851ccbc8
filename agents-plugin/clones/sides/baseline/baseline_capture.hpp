// The baseline of a seeded clone on this computer: the fingerprint of every
// file git does not carry, as it was right after seeding, so that a file the
// agent left alone is never offered for promotion. And the files of a folder
// that the project's baseline globs name. Runs git and reads files: blocks
// its thread.
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>

#include "agents-plugin/clones/sides/baseline/baseline.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The meaningful paths of the clone (LocalCloneSide::meaningful without
// promote-ignore patterns), the first kMaxBaselineEntries of them
// fingerprinted with file_fingerprint; a path whose fingerprint fails is left
// out. More paths than the bound log "baseline.capture_capped files=<n>
// kept=2000". Never fails: a clone git cannot list gives a smaller or an
// empty baseline.
Fingerprints capture_baseline(const std::filesystem::path& clone);

// Adds to `names` the names (valid UTF-8) of the regular files directly in
// `folder`, links not followed, that a glob matches: the glob's part after its
// last '/', ending in '*' a prefix of the name, else the whole name. Nothing
// when the folder cannot be listed.
void baseline_glob_files(const std::filesystem::path& folder, std::span<const std::string> globs,
                         std::set<std::string>& names);

}  // namespace agents::clone
