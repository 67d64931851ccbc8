// The holder filter: which rows of one working-directory scan are processes
// holding a footprint's folders. Both the folder holders shown to the user
// and a cleanup's stop of stray processes take their holders from it; they
// differ only in what they spare.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/footprint.hpp"
#include "agents-plugin/clones/removal/cleanup/footprint_tests.hpp"
#include "agents-plugin/clones/removal/folder_holders/holder.hpp"
#include "agents-plugin/clones/removal/process_scan/scan.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/proctree/proctree.hpp"

namespace folder_holders {

// The process table by pid; the first row of a repeated pid is kept.
ProcessTable index_by_pid(const proctree::Table& table);

// The holders of a scan's rows, one at a time in row order. A row is a
// holder unless its pid is 0 or 1 or spared, the footprint does not cover
// its folder, the protected pid is it or one of its ancestors (the walk up
// the table compares at most 64 pids), or it is missing from the table. A
// holder takes its start time from the table, its command line from the map
// (empty when missing), `leftover` when its parent is pid 1, and the part of
// the footprint it works in. Rows, footprint, table and map are borrowed and
// must outlive the group; a pid on several rows is yielded for each.
class HolderGroup {
 public:
  HolderGroup(std::span<const fleet::ProcCwd> rows, std::vector<std::uint32_t> spared,
              std::optional<std::uint32_t> protected_pid, const cleanup::Footprint& footprint,
              const ProcessTable& processes, const CommandTable& commands);

  std::optional<FolderHolder> next();

 private:
  std::span<const fleet::ProcCwd> rows_;
  std::vector<std::uint32_t> spared_;
  std::optional<std::uint32_t> protected_pid_;
  cleanup::FootprintCover cover_;
  const ProcessTable* processes_;
  const CommandTable* commands_;
};

inline HolderGroup folder_holders_group(std::span<const fleet::ProcCwd> rows, std::vector<std::uint32_t> spared,
                                        std::optional<std::uint32_t> protected_pid,
                                        const cleanup::Footprint& footprint, const ProcessTable& processes,
                                        const CommandTable& commands) {
  return HolderGroup(rows, std::move(spared), protected_pid, footprint, processes, commands);
}

// Every holder of the group sorted by pid, the first of a repeated pid kept.
std::vector<FolderHolder> holders_by_pid(HolderGroup group);

}  // namespace folder_holders
