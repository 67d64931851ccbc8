// How a GUI launch continues the agent's provider session and keeps it in
// line with the agent record: the session to resume (or the refusal
// "resumeUnverified" when a used agent's session cannot be verified), the
// model and effort adopted from a terminal agent's Claude Code transcript,
// the name the session gets, and the messages sent to the engine right after
// the spawn was handed off.
//
// Everything runs on the launch's blocking thread; the caller holds the
// agent's lifecycle lock and spawn guard. Only the resume refusal fails a
// launch: every other problem degrades to no value and a log line.
#pragma once

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents-plugin/agents/creation/session_resume/session_resolution.hpp"
#include "agents-plugin/agents/launch/session_title/session_title.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "engine/hydrate/transcripts.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

inline constexpr std::string_view kResumeUnverified = "resumeUnverified";

// Where Claude Code keeps this agent's transcripts on this computer: "projects"
// in the bare home for a bare agent (none without one), else
// `$HOME/.claude/projects` (an unset HOME gives ".claude/projects").
std::optional<std::filesystem::path> transcript_root(bool bare, const std::optional<std::filesystem::path>& bare_home);

// The session id when its transcript exists under the root for `cwd`.
std::optional<std::string> resume_if_transcript(const std::filesystem::path& root, const std::filesystem::path& cwd,
                                                const std::optional<std::string>& session_id);

// The launch's resume decision: resume that session, start fresh, or the
// session cannot be verified.
struct Unverifiable {
  friend bool operator==(const Unverifiable&, const Unverifiable&) = default;
};
using ResumeDecision = std::variant<ResumeSession, FreshSession, Unverifiable>;

// A remote agent's host, as its launch preparation knows it.
struct RemoteTranscripts {
  std::string ssh_target;
  std::string host_cwd;  // the agent's working directory on the host
  TranscriptLister* lister = nullptr;  // null: the listing fails "notBuilt"
};

// What the decision needs besides the snapshot: the harness keeps its
// sessions in transcript files (Claude Code), and where those are.
struct ResumeFacts {
  bool transcript_sessions = false;
  std::optional<RemoteTranscripts> remote;           // set for an agent on a host
  std::optional<std::filesystem::path> transcript_root;  // local agents
  std::filesystem::path cwd;                          // the session's working directory
};
ResumeDecision decide_resume(agents_plugin::AppState& state, const AgentSnapshot& snapshot, const ResumeFacts& facts);

// The agent has been used: it has `lastActiveAt`, a session id or a history.
bool agent_was_used(const workspace::Agent& agent);

// The session to resume (none: fresh), or "resumeUnverified" for an agent
// that was used and whose session cannot be verified (logged as
// gui.resume_refused). A never-used agent starts fresh.
std::expected<std::optional<std::string>, std::string> resume_or_refuse(const workspace::Agent& agent,
                                                                        const ResumeDecision& decision, bool remote);

// A Claude model ("opus", "sonnet", "fable") and effort ("default", "low",
// "medium", "high", "xhigh", "max").
struct AdoptedSettings {
  std::string model;
  std::string effort;
  friend bool operator==(const AdoptedSettings&, const AdoptedSettings&) = default;
};

// Adopts a terminal agent's CLI session settings: only with settings whose
// entrypoint is "cli", a terminal agent not in the explicit-model set, and a
// model naming fable, opus or sonnet. The effort is the transcript's when it
// names a real level, else the agent's (an unknown stored effort: "default").
std::optional<AdoptedSettings> adopt_transcript_settings(std::string_view agent_effort,
                                                         const std::optional<hydrate::ConversationSettings>& settings,
                                                         bool terminal_ui, bool explicit_model);

// Launch step: for a local agent resuming `session_id` under `root`, reads the
// transcript's settings and, when adopted, writes them into `working` and logs
// gui.settings_adopted.
std::optional<AdoptedSettings> adopt_for_launch(workspace::Agent& working, const std::filesystem::path& root,
                                                const std::filesystem::path& cwd, std::string_view session_id,
                                                bool explicit_model);

// What the session is named at launch.
struct RenameTo {
  std::string title;
  bool remint = false;
  std::string_view source;  // "label" or "disk"
  friend bool operator==(const RenameTo&, const RenameTo&) = default;
};
using RenameDecision = std::optional<RenameTo>;  // none: no rename

RenameDecision rename_decision(std::string_view label, bool remote, bool resuming,
                               const std::optional<CustomTitle>& custom_title,
                               const std::optional<struct timespec>& label_intent);

// The agent's model id when its harness lists it.
std::optional<std::string> model_in_harness(const workspace::Agent& agent);

// The provider-specific part of a launch plan, as far as the post-spawn
// messages need it.
enum class SpawnPartKind : std::uint8_t { claude_stream_json, codex_app_server, other };
struct SpawnPart {
  SpawnPartKind kind = SpawnPartKind::other;
  std::vector<std::string> writable_roots;  // Codex
};

// The mode to send after a Claude Code spawn: a listed mode that is not the
// full-autonomy "auto".
std::optional<std::string> claude_spawn_permission_mode(const AgentSnapshot& snapshot, SpawnPartKind part);
// The Codex permission payload to send after a Codex spawn.
std::optional<std::string> codex_spawn_permission_payload(const AgentSnapshot& snapshot, const SpawnPart& part);

// The messages sent right after the spawn, in order: permission mode (Claude
// Code, then Codex), session name, model re-assertion on resume. Failures
// are logged; the spawn stands.
struct PostSpawn {
  SpawnPart part;
  RenameDecision rename;
  bool resuming = false;
  bool remote = false;
  bool explicit_model = false;
};
void send_post_spawn_messages(const corrald_client::ClientPtr& client, const AgentSnapshot& working,
                              const PostSpawn& post);

}  // namespace gui
