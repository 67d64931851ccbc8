/*
 * Decides how a launch picks up an agent's earlier session and tells the engine about it after the
 * spawn. A resume decision comes from the local transcript, a recovery search or a remote lookup,
 * and is then reduced to a session id, a fresh start or a refusal. Settings adopted from the
 * transcript are written into the agent record given, and a separate rule weighs the agent's label
 * against the title on disk. The last step sends permission mode, name and model as separate
 * messages, so one failing does not hold back the next.
 */
#include "agents-plugin/agents/launch/session_continuity/session_continuity.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/client_msg.hpp"

namespace gui {
namespace {

// Claude Code's full-autonomy mode: the session starts in it, so it is never sent.
constexpr std::string_view kContFullAutonomy = "auto";

constexpr std::array<std::string_view, 6> kContEfforts = {"default", "low", "medium", "high", "xhigh", "max"};

// A listing that cannot run: the remote decision then treats it as failed.
class ContNoLister final : public TranscriptLister {
 public:
  TranscriptListing list_transcripts(std::string_view, const std::vector<std::pair<std::string, std::string>>&) override {
    return std::unexpected(std::string("notBuilt"));
  }
};

// Compares seconds first and nanoseconds only on a tie. Equal times count as not older, so in
// rename_decision a label set at the very moment of the title's change wins.
bool cont_not_older(const struct timespec& a, const struct timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec;
  return a.tv_nsec >= b.tv_nsec;
}

}  // namespace

std::optional<std::filesystem::path> transcript_root(bool bare, const std::optional<std::filesystem::path>& bare_home) {
  if (bare) {
    if (!bare_home) return std::nullopt;
    return *bare_home / "projects";
  }
  const char* home = std::getenv("HOME");
  return hydrate::projects_root(home ? std::filesystem::path(home) : std::filesystem::path());
}

// Both a missing id and an id without a transcript under this root and directory give none; the
// caller has to tell the two apart itself, as decide_resume does before it warns.
std::optional<std::string> resume_if_transcript(const std::filesystem::path& root, const std::filesystem::path& cwd,
                                                const std::optional<std::string>& session_id) {
  if (!session_id) return std::nullopt;
  if (!hydrate::transcript_path_in_root(root, cwd.string(), *session_id)) return std::nullopt;
  return session_id;
}

// Tries sources from most to least certain. A harness without transcript files is taken at its
// word, a remote agent is settled by the host lookup alone, and a local one goes through its
// recorded id and then recovery. The remote branch always returns, so the local transcript root is
// never consulted for an agent on a host.
ResumeDecision decide_resume(agents_plugin::AppState& state, const AgentSnapshot& snapshot, const ResumeFacts& facts) {
  const workspace::Agent& agent = snapshot.agent;
  const std::string id = enginelog::value(agent.id);
  if (!facts.transcript_sessions) {
    if (agent.claude_session_id) return ResumeSession{*agent.claude_session_id};
    return FreshSession{};
  }
  if (facts.remote) {
    // Declared outside the choice below because the lister reference may bind to it and must stay
    // valid through the lookup.
    ContNoLister none;
    TranscriptLister& lister = facts.remote->lister ? *facts.remote->lister : none;
    const LaunchResolution outcome =
        resolve_session_for_launch(state, snapshot, facts.remote->ssh_target, facts.remote->host_cwd, lister);
    if (const auto* resume = std::get_if<ResumeSession>(&outcome)) return *resume;
    if (std::holds_alternative<FreshSession>(outcome)) return FreshSession{};
    // Whatever is neither a resume nor a fresh start ends up here, so a failed lookup is not
    // mistaken for proof that no session exists.
    return Unverifiable{};
  }
  if (!facts.transcript_root) return FreshSession{};
  if (auto found = resume_if_transcript(*facts.transcript_root, facts.cwd, agent.claude_session_id))
    return ResumeSession{std::move(*found)};
  if (agent.claude_session_id)
    applog::warn("gui.resume_unresolvable", fmt::format("agent={} bare={} action=fresh", id, agent.bare));
  // The result has two layers: no outer value means the search itself failed and nothing can be
  // concluded, while an empty inner value means it ran and found no session, which permits a fresh
  // start.
  Recovery recovered = recover_local_session(state, snapshot, *facts.transcript_root);
  if (!recovered) return Unverifiable{};
  if (*recovered) {
    applog::info("gui.session_recovered", fmt::format("agent={} source=transcript", id));
    return ResumeSession{std::move(**recovered)};
  }
  if (agent.ui_mode == workspace::UiMode::terminal) applog::info("gui.session_fresh", fmt::format("agent={}", id));
  return FreshSession{};
}

bool agent_was_used(const workspace::Agent& agent) {
  return agent.last_active_at.has_value() || agent.claude_session_id.has_value() || !agent.session_history.empty();
}

std::expected<std::optional<std::string>, std::string> resume_or_refuse(const workspace::Agent& agent,
                                                                        const ResumeDecision& decision, bool remote) {
  if (const auto* resume = std::get_if<ResumeSession>(&decision)) return resume->session_id;
  // An unverifiable session blocks only an agent with a past, since starting fresh would silently
  // drop its conversation. With no activity time, session id or history there is nothing to lose,
  // so an empty value lets the launch go on.
  if (std::holds_alternative<FreshSession>(decision) || !agent_was_used(agent)) return std::optional<std::string>();
  applog::warn("gui.resume_refused", fmt::format("agent={} reason={} remote={}", enginelog::value(agent.id),
                                                 kResumeUnverified, remote));
  return std::unexpected(std::string(kResumeUnverified));
}

std::optional<AdoptedSettings> adopt_transcript_settings(std::string_view agent_effort,
                                                         const std::optional<hydrate::ConversationSettings>& settings,
                                                         bool terminal_ui, bool explicit_model) {
  if (!settings || !terminal_ui || explicit_model) return std::nullopt;
  if (settings->entrypoint != std::optional<std::string>("cli") || settings->model.empty()) return std::nullopt;
  const std::string& text = settings->model;
  std::string model;
  // A case-sensitive substring search, so a full id such as "claude-opus-x" becomes "opus". The
  // first name found in this order wins, and a model naming none of the three leaves the agent's
  // model and effort alone.
  if (text.find("fable") != std::string::npos) {
    model = "fable";
  } else if (text.find("opus") != std::string::npos) {
    model = "opus";
  } else if (text.find("sonnet") != std::string::npos) {
    model = "sonnet";
  } else {
    return std::nullopt;
  }
  // A stored effort that is no Claude effort adopts "default": the launch
  // needs a valid one and the agent's own is not.
  std::string effort = "default";
  if (std::find(kContEfforts.begin(), kContEfforts.end(), agent_effort) != kContEfforts.end())
    effort = std::string(agent_effort);
  // The transcript's "default" does not override the agent's level. With agent "high" and
  // transcript "default" the result is "high"; with transcript "low" it is "low"; an unlisted
  // transcript value also leaves "high".
  if (settings->effort && *settings->effort != "default" &&
      std::find(kContEfforts.begin(), kContEfforts.end(), *settings->effort) != kContEfforts.end())
    effort = *settings->effort;
  return AdoptedSettings{std::move(model), std::move(effort)};
}

// Changes the record only when settings are adopted, and then model and effort together. A missing
// transcript leaves the settings empty, which ends in no adoption. If the same record later
// reaches send_post_spawn_messages, the adopted model is the one considered there.
std::optional<AdoptedSettings> adopt_for_launch(workspace::Agent& working, const std::filesystem::path& root,
                                                const std::filesystem::path& cwd, std::string_view session_id,
                                                bool explicit_model) {
  std::optional<hydrate::ConversationSettings> settings;
  if (auto path = hydrate::transcript_path_in_root(root, cwd.string(), session_id))
    settings = hydrate::conversation_settings(*path);
  auto adopted = adopt_transcript_settings(working.effort, settings, working.ui_mode == workspace::UiMode::terminal,
                                           explicit_model);
  if (!adopted) return std::nullopt;
  working.model = adopted->model;
  working.effort = adopted->effort;
  applog::info("gui.settings_adopted", fmt::format("agent={} model={} effort={} source=transcript",
                                                   enginelog::value(working.id), adopted->model, adopted->effort));
  return adopted;
}

// On a resume the newer of label and disk title wins. Say the label is "Login" with intent at 120
// s and the disk title is "Auth": changed at 100 s, the result is "Login" with remint; changed at
// 150 s, it is "Auth" without. Equal names need no remint, and a label with no intent time yields
// to the disk title.
RenameDecision rename_decision(std::string_view label, bool remote, bool resuming,
                               const std::optional<CustomTitle>& custom_title,
                               const std::optional<struct timespec>& label_intent) {
  if (remote || label.empty()) return std::nullopt;
  const std::string name(label);
  if (!resuming) return RenameTo{name, false, "label"};
  // No title on disk means nothing competes with the label; remint then depends only on whether an
  // intent time was recorded.
  if (!custom_title) return RenameTo{name, label_intent.has_value(), "label"};
  if (custom_title->title == label) return RenameTo{name, false, "label"};
  if (!label_intent) return RenameTo{custom_title->title, false, "disk"};
  if (cont_not_older(*label_intent, custom_title->mtime)) return RenameTo{name, true, "label"};
  return RenameTo{custom_title->title, false, "disk"};
}

std::optional<std::string> model_in_harness(const workspace::Agent& agent) {
  const harness::Harness& h = harness::for_kind(agent.kind);
  for (const harness::ModelRow& row : h.models())
    if (row.id == agent.model) return agent.model;
  return std::nullopt;
}

std::optional<std::string> claude_spawn_permission_mode(const AgentSnapshot& snapshot, SpawnPartKind part) {
  if (part != SpawnPartKind::claude_stream_json) return std::nullopt;
  const std::string& mode = snapshot.agent.permission_mode;
  // The listing check keeps a stored mode the harness does not know from being sent to the engine.
  if (!harness::is_listed_mode(harness::claude::instance(), mode) || mode == kContFullAutonomy) return std::nullopt;
  return mode;
}

std::optional<std::string> codex_spawn_permission_payload(const AgentSnapshot& snapshot, const SpawnPart& part) {
  if (part.kind != SpawnPartKind::codex_app_server) return std::nullopt;
  const harness::Harness& h = harness::codex::instance();
  const std::string& mode = snapshot.agent.permission_mode;
  if (!harness::is_listed_mode(h, mode)) return std::nullopt;
  // The payload is built from the mode together with the writable roots, so the launch's roots
  // must already be in the part. An empty payload means there is nothing to send.
  std::string payload = h.permission_live_payload(mode, part.writable_roots);
  if (payload.empty()) return std::nullopt;
  return payload;
}

// Call it only after the spawn has been handed off, with the agent record that was launched, since
// model and permission mode are read from it.
void send_post_spawn_messages(const corrald_client::ClientPtr& client, const AgentSnapshot& working,
                              const PostSpawn& post) {
  const workspace::Agent& agent = working.agent;
  const std::string id = enginelog::value(agent.id);
  auto send = [&](protocol::ClientMsg msg) { return corrald_client::send(client, agent.id, msg); };

  // The two permission steps ask for different part kinds, so at most one of them sends a message
  // in a given launch.
  if (auto mode = claude_spawn_permission_mode(working, post.part.kind)) {
    if (auto sent = send(protocol::ClientMsg{protocol::SetPermissionMode{*mode}}); !sent)
      applog::warn("gui.permission_mode_failed",
                   fmt::format("agent={} mode={} err={}", id, enginelog::value(*mode), enginelog::value(sent.error())));
  }
  if (auto payload = codex_spawn_permission_payload(working, post.part)) {
    if (auto sent = send(protocol::ClientMsg{protocol::SetPermissionMode{*payload}}); !sent)
      applog::warn("gui.permission_mode_failed",
                   fmt::format("agent={} mode=codex-spawn err={}", id, enginelog::value(sent.error())));
  }
  if (post.rename) {
    const RenameTo& to = *post.rename;
    if (auto sent = send(protocol::ClientMsg{protocol::RenameSession{to.title, to.remint}}); sent) {
      applog::info("gui.spawn_rename", fmt::format("agent={} remint={} source={}", id, to.remint, to.source));
    } else {
      applog::warn("gui.spawn_rename_failed",
                   fmt::format("agent={} remint={} err={}", id, to.remint, enginelog::value(sent.error())));
    }
  }
  // Only a resumed session gets its model sent again, and only for a harness that asks for it. A
  // model the harness does not list is skipped, as is that of a remote terminal agent unless it
  // was chosen explicitly.
  if (post.resuming && harness::for_kind(agent.kind).reasserts_model()) {
    const std::optional<std::string> model = model_in_harness(agent);
    if (!model) {
      applog::info("gui.model_reassert_skipped", fmt::format("agent={} reason=unknown-model", id));
    } else if (post.remote && agent.ui_mode == workspace::UiMode::terminal && !post.explicit_model) {
      applog::info("gui.model_reassert_skipped", fmt::format("agent={} reason=remote-borrowed", id));
    } else if (auto sent = send(protocol::ClientMsg{protocol::SetModel{*model}}); sent) {
      applog::info("gui.model_reassert", fmt::format("agent={} model={}", id, enginelog::value(*model)));
    } else {
      applog::warn("gui.model_reassert_failed", fmt::format("agent={} err={}", id, enginelog::value(sent.error())));
    }
  }
}

}  // namespace gui
