// The build-output folders a spare clone is warmed with, and the copy of one
// such folder in single steps (one folder made or one file copied), so that
// the warm can stop between any two of them.
//
// Everything here blocks its thread on the file system; callers run it on a
// background thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kit/io_error.hpp"

namespace spares {

// True for exactly ".next", ".nuxt", "target", ".build", ".gradle",
// ".dart_tool", ".svelte-kit" and "__pycache__" (bytes, case-sensitive).
bool is_build_output_name(std::string_view name);

// The build-output folders below `root`, relative to it, depth first in
// directory order: a build-output folder is listed and not entered, ".git"
// and "node_modules" are neither listed nor entered, links are not followed,
// unreadable folders give nothing.
std::vector<std::filesystem::path> find_build_output_dirs(const std::filesystem::path& root);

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
