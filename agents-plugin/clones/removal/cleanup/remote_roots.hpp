// A cleanup's view of a remote Linux host's folders and processes: the roots
// of a footprint resolved to the physical paths the host's processes report,
// whether a root lies where cleanups may delete, which scanned processes work
// inside a footprint, and the stop of such stray processes.
//
// Every remote command runs through transport::run_bounded with an 8 s bound;
// each call blocks its thread (run it on a blocking worker) and keeps no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/footprint.hpp"
#include "agents-plugin/clones/removal/cleanup/refusal.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "engine/fleet/scans.hpp"

namespace cleanup {

// The bound of every remote command below.
inline constexpr std::chrono::milliseconds kRemoteStepBound{8000};

// One answer per path asked, in the order asked: the physical path, or none
// when the path cannot be resolved (relative, a dangling link, a line feed
// in its physical form).
using Resolution = std::vector<std::optional<std::string>>;

// Resolves `paths` on the host with one script; trailing components that do
// not exist yet are kept as given below the physical form of what exists.
// Fails with FolderBusy{Unreachable} when the run failed before `bound`
// passed, FolderBusy{ScanIncomplete} when it failed later, exited otherwise
// than with status 0, or printed a malformed, duplicate or missing answer.
std::expected<Resolution, Refusal> resolve_physical(const transport::Transport& transport,
                                                    std::span<const std::string> paths,
                                                    std::chrono::milliseconds bound = kRemoteStepBound);

// Reads a resolution script's output for `count` paths (exposed for tests):
// the answers, or FolderBusy{ScanIncomplete}.
std::expected<Resolution, Refusal> parse_resolution(std::string_view out, std::size_t count);

// The resolution script for `paths` (exposed for tests).
std::string resolution_script(std::span<const std::string> paths);

// Whether `root` lies at least two components below `base` (component by
// component; "." and repeated slashes ignored), with no ".." below it and the
// first component below `base` either "base" or "clones".
bool within_base_subtree(std::string_view root, std::string_view base);

// The pids of `rows`, in row order (duplicates kept), whose directory lies
// under a root of `footprint` or one of `physical_roots`, or whose first
// component below a siblings entry's folder begins with its prefix.
std::vector<std::uint32_t> matching_pids(std::span<const fleet::ProcCwd> rows, const Footprint& footprint,
                                         std::span<const std::string> physical_roots);

// The footprint cwd scan script sent to the host (fixed text).
std::string_view footprint_cwd_scan_script();

// Stops the host's processes that work inside `footprint` and are not the
// application's own (SIGTERM, then SIGKILL one second later on the host);
// answers how many it signalled. Every failure (no answer, a cut-off or
// incomplete scan, an unresolvable root) answers 0.
std::uint64_t stop_remote_strays(const transport::Transport& transport, const Footprint& footprint,
                                 std::chrono::milliseconds bound = kRemoteStepBound);

}  // namespace cleanup
