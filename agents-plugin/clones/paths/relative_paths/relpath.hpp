// The one test that a relative path may be joined under a root: the seed
// plan, the seed apply, the baseline and the promotion all take paths from
// listings and hosts, and none of them may climb out of the tree they write to.
#pragma once

#include <string_view>

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// False for an empty path, one with an empty '/'-segment (a leading '/',
// "//", a trailing '/': a nested repository listed as "dir/" too), a "." or
// ".." segment, or a NUL byte; true otherwise.
bool is_safe_relpath(std::string_view rel);

// Whether a promotion may write `rel` into a project folder: a safe relative
// path none of whose '/'-segments folds (fold_path_component) to ".GIT", so
// no mix of case and no hidden character inside lets a file reach a git
// directory.
bool is_promotable_relpath(std::string_view rel);

}  // namespace agents::clone
