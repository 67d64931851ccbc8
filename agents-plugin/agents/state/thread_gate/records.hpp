// The records that cross `thread_gate::ThreadHost`: what the removal, move,
// send and permission procedures tell the host about one thread, and what
// the host answers. Plain values, moved by value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/remote/remote_cycle.hpp"

namespace cleanup {
class CleanupOp;   // an admitted host cleanup; the cleanup module's
class CleanupEnv;  // a host's cleanup environment; the cleanup module's
}  // namespace cleanup

namespace thread_gate {

// One thread, as the procedure assembled it from the agent's workspace
// record and its host.
struct ThreadFacts {
  std::string project_id{};
  std::string agent_id{};
  std::optional<std::string> clone_path{};
  std::optional<corrald_client::HostConn> host{};  // none: the thread runs on this machine
  std::optional<std::string> host_id{};
  std::optional<std::string> session_id{};  // the provider's session
  std::optional<std::uint32_t> port_slot{};
  bool this_pc = false;  // runs in the application's own local Linux environment
};

struct ScanRequest {
  std::string agent_id{};
  std::optional<std::string> clone_path{};
  std::optional<corrald_client::HostConn> host{};
  bool remote = false;
  bool this_pc = false;
};

// A process of the thread that is still alive.
struct LiveProcess {
  std::int64_t pid = 0;
  std::string command{};
};

// What a process scan of a thread found: clear when nothing is alive.
struct ScanVerdict {
  std::vector<LiveProcess> live{};
  bool clear() const { return live.empty(); }
};

// The host cleanup of a clone (none when there is nothing to clean up) and
// the thread it belongs to. Dropping an unrun cleanup frees its in-flight mark.
struct RemovalPlan {
  std::shared_ptr<cleanup::CleanupOp> cleanup{};
  ThreadFacts facts{};
};

// A clone folder the removal left where it is, and why: `reason` is
// "outsideProjectsFolder" (a local path not strictly inside the projects
// folder, never deleted), "notAgentClone" (a path that is not the agent's own
// clone folder: a project's whole clone folder, its spare, a sibling agent's
// clone), "hostUnavailable" (a remote clone with no host or
// outside its clones folder: nothing to tear it down with) or the code of the
// host cleanup that stopped (its marker stays for the next sweep), with that
// cleanup's detail.
struct KeptClone {
  std::string path;
  std::string reason;
  std::string detail{};
  bool operator==(const KeptClone&) const = default;
};

// Absent: released; otherwise one of the codes below.
using ReleaseOutcome = std::optional<std::string>;
inline constexpr std::string_view kReleasePeerHeld = "peerHeld";
inline constexpr std::string_view kReleaseSendFailed = "sendFailed";
inline constexpr std::string_view kReleaseTimeout = "timeout";
inline constexpr std::string_view kReleaseNotCapable = "notCapable";
inline constexpr std::string_view kReleaseNoDaemon = "noDaemon";

// 3000 + 100 x slot, saturating, at most 65535.
std::uint16_t agent_port(std::uint64_t port_slot);

// The result of promoting one requested path.
struct PromoteFileResult {
  std::string rel{};                  // as requested
  std::optional<std::string> code{};  // the failure code; none on success
  bool ok = false;                    // the path counts as promoted
};

// Every promotion's results folded: complete exactly when nothing failed.
struct PromotionOutcome {
  std::vector<std::string> promoted{};      // the rel of each success, in result order
  std::vector<PromoteFileResult> failed{};  // each failure whole, in result order
  bool complete = true;

  // One pass in result order: successes give their rel, the rest move whole.
  static PromotionOutcome from_results(std::vector<PromoteFileResult> results);

  // "promotionIncomplete:" and a compact object {"failed":[rel...],"reasons":{rel:code}}:
  // "failed" in outcome order, repeats kept; "reasons" one member per rel in
  // byte order, the code of its last failure ("ioError" when it had none).
  // Callers ask only when the outcome is not complete and log their own line first.
  std::string command_error() const;
};

// A project's agent ids as the store holds them on disk.
struct Roster {
  enum class Kind : std::uint8_t { present, missing, undecodable, unreadable };
  Kind kind = Kind::missing;
  std::vector<std::string> agent_ids{};  // present: sorted
  std::string error{};                   // unreadable: the store error's text
};

// One agent of a project being torn down.
struct TeardownRecord {
  std::string agent_id{};
  std::optional<std::string> clone_path{};
  std::optional<corrald_client::HostConn> host{};
  bool in_place = false;
  std::optional<std::uint32_t> port_slot{};
};

// What the project teardown is given.
struct ProjectFacts {
  std::string project_id{};
  std::vector<TeardownRecord> agents{};
  std::uint64_t lossy_count = 0;
  std::vector<std::shared_ptr<cleanup::CleanupOp>> admitted{};  // the admitted host cleanups
  std::vector<std::string> deferred_hosts{};  // hosts whose folders were left to their sweep
};

// Whether a move to this machine is a local one; this host always answers no.
enum class MoveHint : std::uint8_t { no, yes, unknown };

// The side an agent leaves when it moves.
enum class LeavingSide : std::uint8_t { host, this_machine };

// The engine's launch record of an agent.
enum class LaunchState : std::uint8_t {
  no_client = 0,    // no engine client
  no_relaunch = 1,  // launched under a posture that needs no relaunch
  bypass = 2,       // launched with permission checks bypassed
  unknown = 3,
};

}  // namespace thread_gate
