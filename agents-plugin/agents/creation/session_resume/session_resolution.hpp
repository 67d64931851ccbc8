// Which Claude Code session a launch continues: the agent's recorded session
// (`claudeSessionId`), another transcript of its working directory that no
// other agent records and that was written since the agent was made, or a
// fresh session. Local transcripts are read under a projects root on this
// computer; a remote agent's are listed on its host through a
// `TranscriptLister`.
//
// The workspace mutex is held only while the claimed set is collected; the
// listings run without it. Every call blocks (directory reads, SSH).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// The session ids other agents record, sorted, each once.
using ClaimedSet = std::vector<std::string>;

// One transcript in a pick: its session id and modification time.
struct TranscriptCandidate {
  std::string session_id;
  std::int64_t mtime_sec = 0;  // seconds since the epoch; negative: before it
};

// One transcript of a host's listing.
struct RemoteTranscript {
  std::string session_id;  // the file name without ".jsonl"
  std::int64_t mtime_sec = 0;
  std::uint64_t size = 0;
  std::optional<std::string> entrypoint;
};

// What a host listing answers: agent id -> that agent's transcripts (in the
// host's order; an agent without a readable folder is absent), or the
// failure's reason ("hostUnreachable", "malformed", "sshFailed", others).
using TranscriptListing = std::expected<std::map<std::string, std::vector<RemoteTranscript>, std::less<>>,
                                        std::string>;

// Lists transcripts on a host: for each (agent id, the agent's working
// directory on the host) the transcripts Claude Code keeps for that
// directory under the host's `$HOME/.claude/projects`.
class TranscriptLister {
 public:
  virtual ~TranscriptLister() = default;
  virtual TranscriptListing list_transcripts(std::string_view ssh_target,
                                             const std::vector<std::pair<std::string, std::string>>& requests) = 0;
};

// The first entry, in order, whose session id is not claimed and whose
// modification time is at least `threshold` (whole seconds).
std::optional<std::string> pick_unclaimed_transcript(const ClaimedSet& claimed,
                                                     const std::vector<TranscriptCandidate>& entries,
                                                     std::int64_t threshold);

// The `claudeSessionId` of every agent of `projects` but `agent_id`, sorted,
// each once. The caller holds the workspace mutex.
ClaimedSet collect_claimed_session_ids(const std::vector<workspace::Project>& projects, std::string_view agent_id);

// The same over the plug-in's workspace, under its mutex. None only when the
// workspace cannot be read (its mutex does not poison, so in practice always
// a set).
std::optional<ClaimedSet> claimed_session_ids(agents_plugin::AppState& state, std::string_view agent_id);

// A session found for recovery, none, or the reason it could not be decided.
using Recovery = std::expected<std::optional<std::string>, std::string>;

inline constexpr std::string_view kRosterUnreadable = "rosterUnreadable";

// An unclaimed transcript of `cwd` under `transcript_root`, written since
// `created_at` ("rosterUnreadable" without the claimed set).
Recovery recover_session_in(agents_plugin::AppState& state, std::string_view agent_id, std::int64_t created_at,
                            const std::filesystem::path& cwd, const std::filesystem::path& transcript_root);

// The same for the snapshot's agent in its working directory; none when the
// directory cannot be resolved.
Recovery recover_local_session(agents_plugin::AppState& state, const AgentSnapshot& snapshot,
                               const std::filesystem::path& transcript_root);

// Outcome of the decision for a remote agent.
struct ResumeSession {
  std::string session_id;
  friend bool operator==(const ResumeSession&, const ResumeSession&) = default;
};
struct FreshSession {
  friend bool operator==(const FreshSession&, const FreshSession&) = default;
};
struct Unresolvable {
  std::string reason;  // "rosterUnreadable", "malformed", "sshFailed", "hostUnreachable", "listingFailed"
  friend bool operator==(const Unresolvable&, const Unresolvable&) = default;
};
using LaunchResolution = std::variant<ResumeSession, FreshSession, Unresolvable>;

// The session a remote Claude Code agent's launch continues, from the host's
// listing for `host_cwd` (the agent's working directory there). A recorded
// session survives a failed listing.
LaunchResolution resolve_session_for_launch(agents_plugin::AppState& state, const AgentSnapshot& snapshot,
                                            std::string_view ssh_target, std::string_view host_cwd,
                                            TranscriptLister& lister);

}  // namespace gui
