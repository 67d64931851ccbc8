// Whether one path lies within another: the one containment rule every
// cleanup, ownership, serving and copying decision asks. The lexical form
// compares names as written and touches nothing; the resolved form tries that
// first and then the canonical forms, so links and missing tails are placed.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kit {

// The names of `path` as the lexical comparison sees them: split at "/",
// empty names (doubled or trailing separators) and "." left out, except the
// leading "." of a relative path ("./a" is not "a", as it is not for the
// system's own path type). ".." is a name like any other.
struct PathNames {
  bool absolute = false;
  std::vector<std::string_view> names;

  bool operator==(const PathNames&) const = default;
};
PathNames path_names(std::string_view path);

// The names of `path` past `root`, as written ("." kept there), when `root`'s
// names lead `path`'s and both are absolute or both relative; an empty list
// for the root itself. None otherwise, and for an empty `root` or `path`: an
// empty root is no folder, and as a prefix of no names it would hold every
// relative path. None when either holds a NUL byte: the system would read the
// text only up to it ("/r/\0" is "/r/" to it). "/a/bc" does not lie within
// "/a/b". Nothing is resolved, so "/a/b/../c" lies within "/a/b": resolve
// first where that matters.
std::optional<std::vector<std::string_view>> names_below(std::string_view path, std::string_view root);

// names_below's names when `path` and `root` are both absolute and every name
// past the root is a plain one, neither "." nor "..": the rule of a caller
// that ends, deletes or owns what lies there by its name. A relative side
// would be placed against the program's working folder. An empty list for
// the root itself.
std::optional<std::vector<std::string_view>> plain_names_below(std::string_view path, std::string_view root);

// names_below's names with the "." ones left out, when none is "..": the
// place the path names below the root without anything resolved ("/r/./x"
// is "/r/x"), for callers that take either form.
std::optional<std::vector<std::string_view>> names_below_without_dots(std::string_view path, std::string_view root);

// `path` is `root` or lies below it, by names_below.
bool lies_within(std::string_view path, std::string_view root);

// `path` lies below `root`, both absolute: some name past the root is not
// "." ("/r/." is the root itself) and none is ".." ("/r/x/.." is the root,
// "/r/.." its parent). A relative side names nothing certain.
bool lies_strictly_below(std::string_view path, std::string_view root);

// The same names in the same order (path_names), nothing looked up. An empty
// path names nothing and is the same as no path.
bool same_path_as_written(std::string_view a, std::string_view b);

// Whether `path` has a "." or ".." name anywhere.
bool has_dot_name(std::string_view path);

// The platform's real path of `path` (every link resolved, absolute); none
// when it does not exist, cannot be resolved or holds a NUL byte.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

// The canonical absolute form of `path` (symbolic links, "." and ".."
// resolved); when its tail does not exist yet, the canonical form of the
// nearest existing ancestor with the missing names appended. None when no
// ancestor resolves, a missing part is ".." or the path holds a NUL byte. Blocks on the file system.
std::optional<std::filesystem::path> canonical(const std::filesystem::path& path);

// Whether `child` lies within `root` by the lexical test, or else on the
// canonical forms, each side that has none taken as given (neither: false).
// Byte-wise, no case folding; file-system errors only make it fall back.
// False when either holds a NUL byte. Blocks on the file system once the
// lexical test fails.
bool path_within(const std::filesystem::path& child, const std::filesystem::path& root);

}  // namespace kit
