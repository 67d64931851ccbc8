/*
 * Filters relative paths in two separate passes, one by whether they are worth copying and one by
 * whether a newline-framed rsync list can hold them, and logs what the second dropped. The drop
 * counters belong to the caller and are only added to, so one warning can cover several lists.
 */
#include "agents-plugin/clones/sides/remote_seed/seed_paths.hpp"

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_carry/carry.hpp"
#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"

namespace remote_seed {

std::vector<std::string> seedable_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (agents::clone::worth_copying(path)) out.push_back(path);
  }
  return out;
}

std::vector<std::string> rsync_list_paths(const std::vector<std::string>& paths, DroppedRelpaths& dropped) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    // Tested first, so a path that is unsafe and also holds a line break counts once, as unsafe.
    if (!agents::clone::is_safe_relpath(path)) {
      ++dropped.unsafe;
    } else if (path.find_first_of("\n\r") != std::string::npos) {
      ++dropped.line_breaks;
    } else {
      out.push_back(path);
    }
  }
  return out;
}

void warn_dropped_relpaths(const DroppedRelpaths& dropped) {
  if (dropped.unsafe > 0) {
    applog::warn("remote_seed.copy:", "dropped unsafe relpaths count=" + std::to_string(dropped.unsafe));
  }
  if (dropped.line_breaks > 0) {
    applog::warn("remote_seed.copy:",
                 "dropped relpaths containing a line break (rsync --files-from is newline-framed) count=" +
                     std::to_string(dropped.line_breaks));
  }
}

}  // namespace remote_seed
