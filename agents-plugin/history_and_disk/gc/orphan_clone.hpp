// An agent clone that no agent of the user's workspace refers to any more,
// and the record the orphan listing sends the page for it.
#pragma once

#include <filesystem>
#include <string>

namespace gc {

// One orphaned clone folder.
struct OrphanClone {
  std::filesystem::path path;
};

// The page's record of an orphan: texts with every invalid UTF-8 sequence
// replaced by U+FFFD.
struct OrphanCloneWire {
  std::string path;  // the whole path
  std::string name;  // its last component when that is a normal name ("/a/b/" gives "b"); "" for "/", "..", "."

  static OrphanCloneWire from(const OrphanClone& orphan);
  bool operator==(const OrphanCloneWire&) const = default;
};

}  // namespace gc
