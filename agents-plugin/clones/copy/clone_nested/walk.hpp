// The contained walk: from an open directory of a root folder, one directory
// after the other is opened without following a link, and a link is followed
// only after its target was found inside the root. The caller then works on
// one name relative to the directory the walk hands back. Beside it, the
// resolution of a link text into components below the root and of a whole
// chain of links. All block on file-system calls and keep no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/copy/clone_nested/primitives.hpp"

namespace clone_nested {

// Takings of a component in one walk (a link's components count again).
inline constexpr std::size_t kWalkSteps = 4096;
// Links followed in one walk, and links examined in one chain.
inline constexpr std::size_t kWalkLinks = 40;

// A root folder: its path with every link resolved, and an open directory
// descriptor of it that stays the caller's.
struct ContainedRoot {
  std::string canonical;
  int dir = -1;
};

// Where a walk ended: the directories actually opened, relative to the root
// (after links were followed), and the last of them, open.
struct WalkedDir {
  std::vector<std::string> walked;
  UniqueFd dir;  // the root's own duplicate when nothing was walked
};

// Walks `components` (single names) below the root, making missing
// directories on the way when `create` is set. SymlinkEscape when a link
// leads out of the root or more than kWalkLinks links are met; Io for the
// rest: a missing directory without `create` (not found), a file in the way
// (not a directory), more than kWalkSteps steps ("contained walk did not
// settle"). Only a successful walk hands a descriptor out.
ContainResult<WalkedDir> contained_walk_copy(const ContainedRoot& root, const std::vector<std::string>& components,
                                             bool create);

// The components below the root that the link text `text` names, read from
// the directory `base` (components below the root) the link sits in; an
// absolute text is taken when it starts with the root's canonical path or
// resolves to a place below it. None when the target lies outside the root.
std::optional<std::vector<std::string>> resolve_link_target(std::string_view canonical_root,
                                                            const std::vector<std::string>& base,
                                                            std::string_view text);

// The end of a chain of links: the directory that holds it and its name.
struct LinkTarget {
  WalkedDir parent;
  std::string name;
};

// Follows the link text `text` (of a link in `base`) until a target that is
// not a link: that target, or none when some part of the way or the target
// itself does not exist (or the chain names the root itself). An absolute
// text, a target outside the root and a chain of more than kWalkLinks links
// are SymlinkEscape.
ContainResult<std::optional<LinkTarget>> resolve_link_chain(const ContainedRoot& root,
                                                            const std::vector<std::string>& base,
                                                            std::string_view text);

}  // namespace clone_nested
