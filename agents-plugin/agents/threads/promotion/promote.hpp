// Promotion of an agent's chosen files into its project folder before its
// clone goes: a contained local copy for a clone on this computer, an rsync
// pull over the host's control connection for a remote clone, and a perl
// program that streams the files out of the application's own distribution.
// Every requested path ends as one result, folded into one outcome.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/thread_gate/records.hpp"
#include "agents-plugin/clones/sides/baseline/baseline.hpp"
#include "agents-plugin/hosts_and_terminals/this_pc/this_pc.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace promotion {

using thread_gate::PromotionOutcome;

// Where the agent's files are and where they go.
struct PromoteFacts {
  std::string project_folder{};
  std::optional<std::string> clone_path{};
  std::optional<transport::HostConn> host{};  // the SSH alias and control socket are used
  bool remote = false;
  bool this_pc = false;  // the clone lies inside the application's own distribution
  // The clone's fingerprints from when it was made: with them neither a
  // local copy nor a pull from a host writes over a project file changed
  // since ("collision").
  std::optional<agents::clone::Fingerprints> baseline{};
};

// Paths at most per run of the promote program.
inline constexpr std::size_t kThisPcBatch = 32;

// Copies `rels` (relative to the clone, in the user's order) into the
// project; `distro` runs the promote program for a this-PC clone (none: every
// such file fails "transferFailed"). Never fails as a whole; blocks (file
// copies, up to 1,800 s for an rsync or program run).
PromotionOutcome copy_agent_changes(const PromoteFacts& facts, const std::vector<std::string>& rels,
                                    this_pc_io::DistroExec* distro = nullptr);

// The promote program's answer for one path.
struct PromoteRecord {
  enum class Kind : std::uint8_t { File, Missing, Unreadable };
  Kind kind = Kind::Missing;
  bool lf = false;        // File: git's index holds it with LF endings
  std::string bytes{};    // File: its content
  bool operator==(const PromoteRecord&) const = default;
};

// Runs the promote program in the clone for `rels`: one record per path, or
// the run's failure as a whole.
std::expected<std::vector<PromoteRecord>, std::string> this_pc_promote_script(this_pc_io::DistroExec& distro,
                                                                              std::string_view clone_path,
                                                                              const std::vector<std::string>& rels);

// Reads the promote program's output for `count` paths; none when it is not
// well formed or ends early.
std::optional<std::vector<PromoteRecord>> read_promote_records(std::string_view out, std::size_t count);

// Writes one File record into the project, as the this-PC path does: "ok" as
// none, else the failure code.
std::optional<std::string> write_this_pc_file(std::string_view project_folder, std::string_view rel,
                                              const PromoteRecord& record);

}  // namespace promotion
