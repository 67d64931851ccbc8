// Which of a project's relative paths go to a remote host: those worth
// copying (no build or cache folder in them, no OS clutter), and of those
// the ones an rsync file list may carry. Pure filters over the caller's list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace remote_seed {

// `paths` in order, those worth copying (agents::clone::worth_copying: no
// empty path, no component on the seed skip list, no ".DS_Store" or
// "Thumbs.db" file). Unlike a local clone's carry filter it keeps the
// files under ".claude-plugin/types". The caller sorts and drops duplicates.
std::vector<std::string> seedable_paths(const std::vector<std::string>& paths);

// What an rsync file list left out, by reason.
struct DroppedRelpaths {
  std::uint64_t unsafe = 0;       // not a safe relative path
  std::uint64_t line_breaks = 0;  // a line feed or carriage return: --files-from is framed by line feeds
};

// `paths` in order without those an rsync file list cannot carry, each
// counted in `dropped`.
std::vector<std::string> rsync_list_paths(const std::vector<std::string>& paths, DroppedRelpaths& dropped);

// The warnings of a list with drops, one per reason that dropped some:
// "remote_seed.copy: dropped unsafe relpaths count={}" and
// "remote_seed.copy: dropped relpaths containing a line break (rsync
// --files-from is newline-framed) count={}".
void warn_dropped_relpaths(const DroppedRelpaths& dropped);

}  // namespace remote_seed
