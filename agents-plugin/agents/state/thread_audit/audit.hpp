// The start-up's audit of every agent thread: whether its Claude Code
// conversation could be resumed, told as one bucket and a reason word per
// agent, written to `thread-audit.json` in the log directory for people
// looking into a lost conversation. Nothing reads the file back; the audit
// changes no workspace data.
//
// The audit blocks (transcript folders here, one listing per host over
// ssh) and runs on the start-up's "vantory-thread-audit" thread over a
// snapshot of the workspace; it touches no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/claude/history_retention/transcripts.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "kit/dirs.hpp"

namespace thread_audit {

enum class Bucket : std::uint8_t { resumable = 0, never_used = 1, at_risk = 2, unknown = 3 };
// "resumable", "neverUsed", "atRisk", "unknown".
std::string_view bucket_name(Bucket bucket);

struct ThreadAuditRow {
  std::string agent_id;
  std::string project_name;
  std::string label;
  bool remote = false;  // the agent has a hostId
  Bucket bucket = Bucket::unknown;
  std::string reason;  // "stash", "transcript", "noClone", ... (the verdict table's words)

  bool operator==(const ThreadAuditRow&) const = default;
};

// Where Claude Code keeps transcripts here: the user's projects root
// ($HOME/.claude/projects) and the application's private one for bare
// agents; none when unknown.
struct AuditRoots {
  std::optional<std::filesystem::path> user;
  std::optional<std::filesystem::path> bare;
};

// Lists the transcripts of several folders on one host in one round trip:
// per agent id, newest first; or "hostUnreachable" / the listing's code.
using RemoteLister = std::function<std::expected<history_retention::TranscriptListing, std::string>(
    const transport::HostConn& host, const std::vector<history_retention::AgentCwd>& agents)>;

// One row per agent, projects in workspace order and agents in project
// order. Hosts without a remoteBaseRoot and hosts without agents are not
// listed; the remote listings run one host after another. A stop request
// ends the listings early (the hosts left count as failed).
std::vector<ThreadAuditRow> classify_threads(const workspace::Workspace& snapshot, const AuditRoots& roots,
                                             const RemoteLister& list_remote, std::stop_token stop = {});

// The file's text: pretty JSON with "generatedAt", "flavor", "totals" and
// "agents", in that order.
std::string audit_document(const std::vector<ThreadAuditRow>& rows, std::int64_t generated_at,
                           std::string_view flavor);

// What the audit reaches of the system; tests give their own.
struct AuditEnv {
  AuditRoots roots;
  RemoteLister list_remote;
  std::function<kit::DirResult<std::filesystem::path>()> log_dir;
};
// The application's: $HOME/.claude/projects, <agents private dir>/bare-claude/projects,
// history_retention::list_transcripts over the host's ssh connection, kit::log_dir.
AuditEnv system_env(const kit::AppHandle& dirs);

// The whole audit: classify, write thread-audit.json through a temporary
// "thread-audit.json.<pid>.tmp" renamed over it, and log "audit.threads
// total=... dur_ms=..." (or "audit.threads_failed err=logDirUnavailable" /
// err=<I/O error kind>, the old file kept). Nothing is written once a stop
// was requested.
void run_audit(const workspace::Workspace& snapshot, const AuditEnv& env, std::stop_token stop = {});

}  // namespace thread_audit
