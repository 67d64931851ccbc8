/*
 * Filters the rows of a working-directory scan down to the processes that hold a covered folder. A
 * group is a one-pass cursor: each call to next() shortens the row span, so a second walk needs a
 * new group. The process table, indexed by pid, supplies both the ancestor walk and the start
 * time. holders_by_pid drains a group, then sorts and drops repeats.
 */
#include "agents-plugin/clones/removal/folder_holders/group.hpp"

#include <algorithm>
#include <utility>

namespace folder_holders {

ProcessTable index_by_pid(const proctree::Table& table) {
  ProcessTable processes;
  processes.reserve(table.size());
  for (const proctree::Proc& proc : table) processes.try_emplace(proc.pid, ProcessEntry{proc.ppid, proc.start});
  return processes;
}

HolderGroup::HolderGroup(std::span<const fleet::ProcCwd> rows, std::vector<std::uint32_t> spared,
                         std::optional<std::uint32_t> protected_pid, const cleanup::Footprint& footprint,
                         const ProcessTable& processes, const CommandTable& commands)
    : rows_(rows),
      spared_(std::move(spared)),
      protected_pid_(protected_pid),
      cover_(footprint),
      processes_(&processes),
      commands_(&commands) {}

std::optional<FolderHolder> HolderGroup::next() {
  while (!rows_.empty()) {
    const fleet::ProcCwd& row = rows_.front();
    // The row is consumed before any test, so every `continue` below moves on and the loop ends.
    rows_ = rows_.subspan(1);
    if (row.pid < 2 || std::find(spared_.begin(), spared_.end(), row.pid) != spared_.end()) continue;
    // The folder as the system names it, bytes and all: a name that is not
    // UTF-8 is compared as it is, never as a lookalike.
    const cleanup::FootprintCover::By by = cover_.by(row.cwd.native());
    if (by == cleanup::FootprintCover::By::none) continue;
    if (protected_pid_ && descends_from(row.pid, *protected_pid_, *processes_, kMaxAncestorSteps)) continue;
    const auto entry = processes_->find(row.pid);
    // Without a table entry there is no start time, and a pid alone could not be matched again
    // later.
    if (entry == processes_->end()) continue;
    const auto command = commands_->find(row.pid);
    FolderHolder holder{row.pid, entry->second.start,
                        command == commands_->end() ? std::string() : command->second, entry->second.parent == 1};
    holder.scope = by == cleanup::FootprintCover::By::sibling ? HolderScope::scratch : HolderScope::clone;
    return holder;
  }
  return std::nullopt;
}

std::vector<FolderHolder> holders_by_pid(HolderGroup group) {
  std::vector<FolderHolder> holders;
  while (auto holder = group.next()) holders.push_back(std::move(*holder));
  // The sort must be stable for unique to keep the earliest row of a pid: rows 8, 7 (clone), 7
  // (scratch) become 7 (clone), 8.
  std::stable_sort(holders.begin(), holders.end(),
                   [](const FolderHolder& a, const FolderHolder& b) { return a.pid < b.pid; });
  holders.erase(std::unique(holders.begin(), holders.end(),
                            [](const FolderHolder& a, const FolderHolder& b) { return a.pid == b.pid; }),
                holders.end());
  return holders;
}

}  // namespace folder_holders
