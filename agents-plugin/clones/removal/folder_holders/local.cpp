/*
 * Lists the processes on this computer that hold a footprint's folders, and stops a picked subset.
 * A listing reads working directories, then the process table, then command lines for covered
 * pids, and passes them to the holder filter. A stop is listing, match, termination and a second
 * listing, with no state kept between calls. Pid and start time together identify a process
 * throughout, since a pid alone can be reused.
 */
#include "agents-plugin/clones/removal/folder_holders/local.hpp"

#include <unistd.h>

#include <algorithm>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/removal/cleanup/footprint_tests.hpp"
#include "agents-plugin/clones/removal/folder_holders/group.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/pane_processes.hpp"
#include "engine/enginelog/escape.hpp"

namespace folder_holders {
std::vector<FolderHolder> collect_holders(const std::vector<fleet::ProcCwd>& rows, const cleanup::Footprint& footprint,
                                          const proctree::Table& table, const fleet::CommandMap& commands,
                                          std::uint32_t own_pid, std::optional<std::uint32_t> tmux_server) {
  // The agents' own terminals run below the tmux server: neither it nor what
  // runs under it is anyone's holder here.
  const ProcessTable processes = index_by_pid(table);
  // The two exclusions differ: own_pid spares that one process, while tmux_server also spares its
  // descendants. The group points at the local `processes`, which is fine because it is drained
  // before this returns.
  return holders_by_pid(folder_holders_group(rows, {own_pid}, tmux_server, footprint, processes, commands));
}

std::expected<std::vector<FolderHolder>, std::string> list_local(const cleanup::Footprint& footprint,
                                                                 const HolderWorld& world) {
  const auto rows = world.cwds();
  // A failed scan is an error rather than an empty list, which would read as "nobody holds the
  // folder".
  if (!rows) return std::unexpected(std::string(kScanIncomplete));
  const auto table = world.table();
  if (!table) return std::unexpected(std::string(kScanIncomplete));
  const std::uint32_t own = world.own_pid ? world.own_pid : static_cast<std::uint32_t>(::getpid());

  std::vector<std::uint32_t> covered;
  cleanup::FootprintCover cover(footprint);
  // A coarse first pass that limits which command lines are read; it may include repeated pids and
  // ones the filter later drops, such as our own.
  for (const fleet::ProcCwd& row : *rows)
    if (cover.covers(row.cwd.string())) covered.push_back(row.pid);
  fleet::CommandMap commands;
  if (!covered.empty()) {
    // A failed read is tolerated: the map stays empty and the holders are listed without command
    // lines.
    if (auto read = world.commands(covered)) commands = std::move(*read);
  }
  const std::optional<std::uint32_t> tmux_server = world.tmux_server ? world.tmux_server() : tmux::server_pid();
  return collect_holders(*rows, footprint, *table, commands, own, tmux_server);
}

std::expected<StopReport, std::string> stop_local(const cleanup::Footprint& footprint, std::string_view agent_id,
                                                  const std::vector<HolderId>& picked, const HolderWorld& world) {
  // Picks are matched against a fresh listing, not trusted as sent, so a pid that is no longer a
  // holder, or is now spared, cannot be selected.
  const auto current = list_local(footprint, world);
  if (!current) return std::unexpected(current.error());
  std::vector<proctree::Proc> selected;
  for (const FolderHolder& holder : *current) {
    const bool chosen = std::any_of(picked.begin(), picked.end(), [&](const HolderId& id) {
      // Both must match: a pick of pid 40 with start "t1" skips a process 40 that started at "t2".
      return id.pid == holder.pid && id.start == holder.start;
    });
    if (chosen) selected.push_back(proctree::Proc{holder.pid, 0, 0, holder.start});
  }
  const proctree::Snapshot snapshot = proctree::Snapshot::from_rows(std::move(selected));
  StopReport report;
  // Counts the matched holders, not the picks: four picks, one with a stale start and one naming
  // no holder, give 2.
  report.signalled = snapshot.size();
  const proctree::TreeKill kill = proctree::terminate_tree(snapshot, world.grace, true);
  auto after = list_local(footprint, world);
  // This failure comes after the termination step, so unlike the first one it does not mean that
  // nothing was signalled.
  if (!after) return std::unexpected(after.error());
  applog::info("agent.folder_holders_stopped",
               "agent=" + enginelog::value(agent_id) + " picked=" + std::to_string(picked.size()) +
                   " signalled=" + std::to_string(report.signalled) +
                   " outcome=" + std::string(proctree::outcome_word(kill.outcome)) +
                   " remaining=" + std::to_string(after->size()));
  // The list is moved out only now because the log line above still reads its size.
  report.remaining = std::move(*after);
  for (FolderHolder& holder : report.remaining) {
    // Compared by start time too, so a new process that has taken over a stopped one's pid is not
    // marked as signalled.
    holder.signalled = std::any_of(snapshot.rows().begin(), snapshot.rows().end(), [&](const proctree::Proc& p) {
      return p.pid == holder.pid && p.start == holder.start;
    });
  }
  return report;
}

}  // namespace folder_holders
