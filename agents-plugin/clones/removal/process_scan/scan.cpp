/*
 * Follows parent links upward through a process table and gives up after a fixed number of
 * comparisons, so a loop in the table cannot hang it.
 */
#include "agents-plugin/clones/removal/process_scan/scan.hpp"

namespace folder_holders {

bool descends_from(std::uint32_t pid, std::uint32_t ancestor, const ProcessTable& processes, int max_compared) {
  std::uint32_t at = pid;
  for (int compared = 1;; ++compared) {
    if (at == ancestor) return true;
    // With a limit of 1, just the process itself is compared.
    if (compared >= max_compared) return false;
    const auto it = processes.find(at);
    if (it == processes.end()) return false;
    const std::uint32_t parent = it->second.parent;
    if (parent < 2 || parent == at) return false;
    at = parent;
  }
}

}  // namespace folder_holders
