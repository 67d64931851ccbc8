// Running git in a folder on this computer for its standard output: one
// bounded child run through the spawn gate. Blocks its thread for up to the
// budget's deadline (and the child's reap): callers keep it off io threads and
// out of any store lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/capture.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The budget of a git run when the caller names none: git reading a large
// history on a slow disk still finishes, a git stuck on a lock or a prompt
// does not block its caller for good.
subprocess::CaptureBudget default_git_budget();

// `git -C <folder> <args...>`: its standard output, decoded as UTF-8 with
// invalid sequences replaced and trimmed of white space at both ends, when git
// ran and exited with status 0 and that text is not empty. None when git could
// not be started, exited otherwise, outlived the budget's deadline or printed
// more than the budget keeps.
std::optional<std::string> git_stdout(const std::filesystem::path& folder, const std::vector<std::string>& args);
std::optional<std::string> git_stdout(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                      const subprocess::CaptureBudget& budget);

// `text` without the white space (Unicode's White_Space set) at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace agents::clone
