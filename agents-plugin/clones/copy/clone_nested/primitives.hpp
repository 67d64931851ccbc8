// The descriptor-relative steps of the contained copies: opening, reading the
// status of and reading links inside an open directory without ever following
// a link by accident, the split of a relative path into plain components, and
// content and owner comparisons. A name holding a NUL byte is refused by
// every step with an invalid-input I/O error.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/copy/contained_write/error.hpp"
#include "agents-plugin/clones/copy/contained_write/unique_fd.hpp"

namespace clone_nested {

using contained_write::ContainError;
using contained_write::ContainResult;
using contained_write::UniqueFd;

// The state of a copy's destination, read without following a link.
struct DestState {
  enum class Kind : std::uint8_t { Absent, Regular, Other };  // Other: a directory, a link, a device, ...

  Kind kind = Kind::Absent;
  // Of a Regular destination:
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;

  bool operator==(const DestState&) const = default;
};

// A relative path as the directories that hold it and its last name.
struct RelParts {
  std::vector<std::string> parents;
  std::string leaf;
};

// `rel` split at '/': a "." or ".." piece, a leading '/' or a path without any
// name is UnsafeRelpath; repeated and trailing '/' are passed over.
ContainResult<RelParts> normal_components(std::string_view rel);

// `stack` (the directory a link sits in, relative to the root) with the link
// text `text` applied: "." is passed over, ".." drops the last name (none when
// there is none left), a name is appended; an absolute text gives none.
std::optional<std::vector<std::string>> split_relpath(std::vector<std::string> stack, std::string_view text);

// `name` relative to `dir` (or AT_FDCWD) opened as a directory, close-on-exec,
// and, with `no_follow`, never through a link in its last component.
ContainResult<UniqueFd> open_dir_at(int dir, std::string_view name, bool no_follow);

// The status of `name` in `dir`, a link's own.
ContainResult<struct stat> lstat_at(int dir, std::string_view name);

// The text of the link `name` in `dir`: at most 1,024 bytes, a longer one is
// the I/O error "link text too long".
ContainResult<std::string> read_link_at(int dir, std::string_view name);

// `name` in `dir` opened for reading (blocking, close-on-exec) when it is a
// regular file: a link there is SymlinkEscape, anything else that is not a
// regular file the I/O error "source is not a regular file". The open itself
// never blocks, so a FIFO planted there cannot stall it.
ContainResult<UniqueFd> open_regular_at(int dir, std::string_view name);

// Whether the two files hold the same bytes, read from where each stands in
// pieces of 8 KiB; both descriptors are closed.
ContainResult<bool> same_contents(UniqueFd a, UniqueFd b);

// Gives the open file the owner `uid` and group `gid`, unless it has them.
ContainResult<> match_owner(int fd, uid_t uid, gid_t gid);

}  // namespace clone_nested
