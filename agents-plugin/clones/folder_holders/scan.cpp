/*
 * Picks the processes that hold a folder out of a list of rows: next_holder drops rows test by
 * test and uses descends_from to leave out this application's own process tree.
 */
#include "agents-plugin/clones/folder_holders/scan.hpp"

#include <algorithm>

namespace folder_holders {
bool descends_from(std::uint32_t pid, std::uint32_t ancestor, const ProcessTable& processes, int max_compared) {
  std::uint32_t at = pid;
  for (int compared = 1;; ++compared) {
    if (at == ancestor) return true;
    // Tested after the comparison, so `max_compared` counts `pid` itself; it also ends a walk
    // caught in a loop of parents.
    if (compared >= max_compared) return false;
    const auto it = processes.find(at);
    if (it == processes.end()) return false;
    const std::uint32_t parent = it->second.parent;
    if (parent < 2 || parent == at) return false;
    at = parent;
  }
}

std::optional<FolderHolder> next_holder(std::span<const ProcessRow>& rows, const HolderScan& scan) {
  while (!rows.empty()) {
    const ProcessRow& row = rows.front();
    // Taken off before the tests, so each `continue` moves on and a later call starts behind this
    // row.
    rows = rows.subspan(1);
    if (row.pid < 2 || std::find(scan.excluded.begin(), scan.excluded.end(), row.pid) != scan.excluded.end()) continue;
    const bool inside = std::any_of(scan.roots.begin(), scan.roots.end(),
                                    [&](const std::string& root) { return scan.within(row.path, root); });
    if (!inside) continue;
    // One more than the steps, as the process itself is compared too: 65 pids. Below application
    // 100 in an unbroken chain, 164 is recognised at the last comparison; 165 is not and passes as
    // a holder.
    if (scan.own_pid && descends_from(row.pid, *scan.own_pid, *scan.processes, kMaxAncestorSteps + 1)) continue;
    const auto entry = scan.processes->find(row.pid);
    if (entry == scan.processes->end()) continue;
    const auto command = scan.commands->find(row.pid);
    // A missing command line only leaves the text empty, while a missing process entry drops the
    // row.
    return FolderHolder{row.pid, entry->second.start,
                        command == scan.commands->end() ? std::string() : command->second, entry->second.parent == 1};
  }
  return std::nullopt;
}

}  // namespace folder_holders
