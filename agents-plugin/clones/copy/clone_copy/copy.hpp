// The small copies with which clones, git directories and single git files are
// made on this computer: a copy-on-write clone of a tree where the volume can
// share extents, the `cp` program where it cannot, the two combined, and the
// copy of one entry of either kind. Every call blocks its thread until the
// copy is done (a tree of any size): callers keep it off io threads and out of
// any store lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/clones/paths/clone_steps/error.hpp"
#include "kit/io_error.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// True for the errors of clonefile_path that mean "this volume or this pair of
// folders cannot share extents" (EXDEV, ENOTSUP), on which a copy goes to
// `cp`. Compared by name: the numbers differ between systems.
bool is_clone_fallback_error(const kit::IoError& error);

// A copy-on-write clone of `source` at `destination`, which must not exist
// (AlreadyExists otherwise). A symbolic link is cloned as a link, never
// followed; a folder is made with the source's permission bits and cloned entry
// by entry; a regular file is made with its permission bits and its extents are
// shared (FICLONE). When the volume cannot share them the answer is EXDEV for a
// pair of volumes and ENOTSUP otherwise, and so is it for an entry that is
// neither a folder, a file nor a link. A failed clone leaves nothing at
// `destination`. A path with a NUL byte is refused with InvalidInput "path
// contains interior NUL".
kit::IoResult<> clonefile_path(const std::filesystem::path& source, const std::filesystem::path& destination);

// clonefile_path with each regular file's contents copied rather than shared,
// for a volume that cannot share extents: the same tree, links and permission
// bits (and times), ENOTSUP for an entry that is neither a folder, a file nor
// a link, nothing left at `destination` on a failure.
kit::IoResult<> copy_path(const std::filesystem::path& source, const std::filesystem::path& destination);

// Runs `cp <args...> <source> <destination>` (through the spawn gate, standard
// streams inherited) to its end. Fails with "invoke cp to clone {source}" when
// it cannot be started (the gate closed included), "cp failed to clone
// {source} -> {destination}" when it exits otherwise than with 0.
Result<> run_cp(const std::vector<std::string>& args, const std::filesystem::path& source,
                const std::filesystem::path& destination);

// clonefile_path, and on a fallback error the removal of whatever it left at
// `destination` (errors ignored) and `cp -R`. Any other clone error fails with
// "clonefile {source} -> {destination}".
Result<> clone_or_cp_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// One entry copied to `destination`, its missing ancestors made first
// ("create parent of {destination}"): a folder (links followed) with
// clone_or_cp_tree, anything else as a plain file, contents and permission
// bits, replacing a file at `destination` ("copy {source} -> {destination}").
Result<> copy_entry(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace agents::clone
