// The folder holders of an agent on this computer: the processes whose
// working directory lies inside the agent's local footprint, and the stop of
// a chosen set of them. The application itself and everything under its
// dedicated tmux server (the agents' own terminals) are never holders.
//
// Stateless: every call scans anew, and a stop touches only processes whose
// pid and start time both match a holder the user was shown. Both calls
// block for the scans and, for the stop, up to about 2.5 s of signalling:
// run them on the blocking pool, holding no application lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/footprint.hpp"
#include "agents-plugin/clones/removal/folder_holders/holder.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/proctree/proctree.hpp"

namespace folder_holders {

// The failure of both calls: the scan could not be completed.
inline constexpr std::string_view kScanIncomplete = "folderScanIncomplete";

// A holder picked for stopping, as the page sends it back.
struct HolderId {
  std::uint32_t pid = 0;
  std::string start;
};

struct StopReport {
  std::uint64_t signalled = 0;           // picked processes still holders, handed to the termination
  std::vector<FolderHolder> remaining;   // the holders after it

  // {"signalled":N,"remaining":[…]}.
  void to_json(std::string& out) const { FolderHolder::stop_result_to_json(signalled, remaining, out); }
};

// What the calls read of the world; tests replace parts of it.
struct HolderWorld {
  std::function<std::optional<std::vector<fleet::ProcCwd>>()> cwds = [] { return fleet::scan_cwds_local(); };
  std::function<std::optional<proctree::Table>()> table = [] { return proctree::read_table(); };
  std::function<std::optional<fleet::CommandMap>(const std::vector<std::uint32_t>&)> commands =
      [](const std::vector<std::uint32_t>& pids) { return fleet::proc_commands(pids); };
  // The dedicated tmux server's pid, when one answers.
  std::function<std::optional<std::uint32_t>()> tmux_server;  // none set: tmux::server_pid
  std::uint32_t own_pid = 0;                                   // 0: this process
  std::chrono::milliseconds grace{2000};                       // between SIGTERM and SIGKILL
};

// The holders from one scan's answers (step by step as `list_local`): rows the
// footprint covers, not pid 0 or 1 nor `own_pid`, not the tmux server nor
// below it, in the table; sorted by pid, the first of a repeated pid kept.
std::vector<FolderHolder> collect_holders(const std::vector<fleet::ProcCwd>& rows, const cleanup::Footprint& footprint,
                                          const proctree::Table& table, const fleet::CommandMap& commands,
                                          std::uint32_t own_pid, std::optional<std::uint32_t> tmux_server);

// The holders sorted by pid, or "folderScanIncomplete". Unreadable command
// lines leave `command` empty.
std::expected<std::vector<FolderHolder>, std::string> list_local(const cleanup::Footprint& footprint,
                                                                 const HolderWorld& world = {});

// Ends the current holders that match a picked pid and start time, each by
// its pid (never its group), and lists the holders again; logs
// "agent.folder_holders_stopped". "folderScanIncomplete" when either
// listing fails (nothing is signalled when the first does).
std::expected<StopReport, std::string> stop_local(const cleanup::Footprint& footprint, std::string_view agent_id,
                                                  const std::vector<HolderId>& picked,
                                                  const HolderWorld& world = {});

}  // namespace folder_holders
