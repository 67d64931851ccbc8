// The copy of one build-output folder into a spare clone in single steps (one
// folder made or one file copied), so that the warm can stop between any two
// of them.
//
// Everything here blocks its thread on the file system; callers run it on a
// background thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "kit/io_error.hpp"

namespace spares {

// One step of a folder's copy, relative to the folder copied.
struct CopyOp {
  enum class Kind : std::uint8_t { CreateDir, CopyFile };
  Kind kind = Kind::CopyFile;
  std::filesystem::path rel;

  bool operator==(const CopyOp&) const = default;
};

// The steps that copy the folder `dir`, in directory order: each folder below
// it a CreateDir step followed by the steps of its entries, anything else
// (files, links, other kinds) one CopyFile step. The first folder or entry
// type that cannot be read ends it with that error.
kit::IoResult<std::vector<CopyOp>> plan_tree_copy(const std::filesystem::path& dir);

// Applies one step from `source_root` into `destination_root`: CreateDir
// makes the folder (one level, mode 0777 before the umask) and gives it the
// source's permission bits when they can be read; CopyFile shares the file's
// extents (FICLONE) and copies its bytes where the volume cannot, a link
// copied as a link. Anything else fails (Unsupported).
kit::IoResult<> apply_copy_op(const CopyOp& op, const std::filesystem::path& source_root,
                              const std::filesystem::path& destination_root);

}  // namespace spares
