// The files closing a remote agent would throw away: the clone's untracked
// files, gathered on the host in two shell runs (a listing, then one digest
// run fed every path on standard input) so that no file content crosses the
// connection, and compared with the project folder here. Blocks its thread
// for both runs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/clones/sides/baseline/baseline.hpp"
#include "agents-plugin/clones/sides/promote_candidates/promote.hpp"
#include "agents-plugin/clones/sides/remote_seed/clone_host.hpp"
#include "agents-plugin/clones/sides/remote_seed/clone_side.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace close_assessment {

// A listing of this many paths or fewer is gathered whole.
inline constexpr std::size_t kGatherFileLimit = 5000;

struct RemoteLocalFiles {
  std::vector<agents::clone::PromoteFileWire> local_files;  // added or modified in the clone
  bool incomplete = false;  // some listed files could not be checked
  std::vector<std::pair<std::string, std::uint64_t>> skipped_dirs;  // left out for size
};

// The clone side of `clone` on the host. A listing of more than the limit
// drops whole top-level folders, largest first (dotenv files kept); paths
// with a line break are not sent and count as unexamined, and so do files
// that got no digest. Errors: the failed run's text.
std::expected<remote_seed::RemoteCloneSide, std::string> remote_clone_side(const remote_seed::CloneHost& host,
                                                                          std::string_view clone);

// The promote candidates of the remote clone against `project` here. Logs
// and answers the gather's error.
std::expected<RemoteLocalFiles, std::string> remote_close_local_files_over(
    const remote_seed::CloneHost& host, std::string_view host_id, std::string_view clone,
    const std::filesystem::path& project, const agents::clone::Fingerprints* baseline,
    std::span<const std::string> promote_ignore);

// The same over the host's SSH transport.
std::expected<RemoteLocalFiles, std::string> remote_close_local_files(
    const transport::HostConn& host, std::string_view clone, const std::filesystem::path& project,
    const agents::clone::Fingerprints* baseline, std::span<const std::string> promote_ignore);

// The digest script run in the clone over the NUL-terminated paths on its input.
std::string gather_digest_script(std::string_view clone);

}  // namespace close_assessment
