// What a seed carries into a clone: the gitignored files it copies and the
// deferred dependency folders it restores later, each with the folder it is
// taken from (the project folder or a sibling clone).
#pragma once

#include <filesystem>
#include <string>

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// One file to copy: `source`/`rel` into the clone at `rel`.
struct SeededFile {
  std::string rel;               // '/'-separated, relative to the tree
  std::filesystem::path source;  // the project folder or a sibling clone
  bool from_sibling = false;

  bool operator==(const SeededFile&) const = default;
};

// One deferred folder (a node_modules): `source`/`rel` restored into the clone
// at `rel` after it is published.
struct SeededDir {
  std::string rel;  // '/'-separated; never absolute, no empty, "." or ".." component
  std::filesystem::path source;

  bool operator==(const SeededDir&) const = default;
};

}  // namespace agents::clone
