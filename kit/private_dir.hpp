// A directory of this user's alone in the system's temporary directory, for
// the files other programs drop for the application (mod statuses, thread
// requests, tarnhook markers) when the data directory cannot be used. The
// temporary directory is shared by every account: a name there may already
// be taken by someone else's directory, or by a link to somewhere else, and
// whatever another account can write into would feed the application.
#pragma once

#include <filesystem>
#include <string_view>

#include "kit/dirs.hpp"

namespace kit {

// <temporary directory>/<name>, where the temporary directory is $TMPDIR (or
// /tmp). An existing entry is used only when lstat shows a directory (not a
// link to one) owned by this user without group or other write permission;
// an absent one is made with mkdir, mode 0700 (a link is never followed).
// Anything else fails ("refuse fallback dir <path>: <why>"), and the caller
// must then read nothing there. `name` is one plain path component.
DirResult<std::filesystem::path> private_fallback_dir(std::string_view name);

// The same rule for a directory at any path (its parent must exist); the
// refusal reads "refuse <what> <path>: <why>".
DirResult<std::filesystem::path> private_dir_at(const std::filesystem::path& dir,
                                                std::string_view what = "fallback dir");

}  // namespace kit
