/*
 * Builds the message that asks an agent's engine for a session's history, and sends it. The path
 * runs from a snapshot of the agent to its working folder, then to a choice of session and, if
 * that choice asks for a pick, to the transcripts on this computer or on the agent's host. A
 * listing that fails or is empty leaves the choice as it was, so the request still goes out. The
 * PluginSessions methods at the end either hydrate here or pass the call to `rest_`.
 */
#include "agents-plugin/agents/sessions/session_hydrate/hydrate.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/sessions/session_send/send_road.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "engine/protocol/client_msg.hpp"
#include "kit/utf8.hpp"

namespace gui {
namespace {

// The agent's transcripts on its host, newest first; empty when the host or
// its base folder is unknown or the listing fails.
std::vector<TranscriptCandidate> hy_remote_transcripts(agents_plugin::AppState& state, const AgentSnapshot& snap,
                                                       TranscriptLister* lister) {
  if (lister == nullptr || !snap.agent.host_id) return {};
  std::string ssh_target;
  std::string base;
  {
    // `host` points into the locked workspace, so its fields are copied out here. The lock ends
    // with this block and is not held during the listing, which concerns another machine.
    auto ws = state.store().workspace.lock();
    const workspace::Host* host = workspace::find_host(std::as_const(ws->hosts), *snap.agent.host_id);
    if (!host || !host->remote_base_root || host->remote_base_root->empty()) return {};
    ssh_target = host->alias;
    base = *host->remote_base_root;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A base of "/srv/w/" has lost its last slash by now, so project p1 and agent a1 give
  // "/srv/w/clones/p1/a1".
  const std::string folder = base + "/clones/" + snap.project_id + "/" + snap.agent.id;
  const TranscriptListing listing = lister->list_transcripts(ssh_target, {{snap.agent.id, folder}});
  std::vector<TranscriptCandidate> out;
  if (!listing) return out;
  if (const auto it = listing->find(snap.agent.id); it != listing->end())
    for (const RemoteTranscript& t : it->second) out.push_back(TranscriptCandidate{t.session_id, t.mtime_sec});
  // A stable sort: times 5, 9, 5 become 9, 5, 5, and the two equal ones keep the listing's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const TranscriptCandidate& a, const TranscriptCandidate& b) { return a.mtime_sec > b.mtime_sec; });
  return out;
}

// Keeps the order in which the lookup returns the entries; no sort is done here, unlike for a
// host. An unset HOME becomes an empty path, since a path must not be built from a null pointer.
std::vector<TranscriptCandidate> hy_local_transcripts(const std::filesystem::path& cwd) {
  const char* home = std::getenv("HOME");
  const std::filesystem::path root = hydrate::projects_root(home ? std::filesystem::path(home) : std::filesystem::path());
  std::vector<TranscriptCandidate> out;
  for (hydrate::TranscriptEntry& e : hydrate::transcripts_for_cwd_in_root(root, cwd.string()))
    out.push_back(TranscriptCandidate{std::move(e.session_id), e.mtime_sec});
  return out;
}

}  // namespace

// Only a Claude agent outside terminal mode gets false as the second value. Only a Claude terminal
// agent with no recorded session can get true as the third, and not if it is bare. The other cases
// keep the recorded id.
HydrateChoice choose_hydrate_session(const workspace::Agent& agent) {
  // Compares the harness's kind, so an agent kind that for_kind maps to the Claude harness is
  // treated alike.
  const bool claude_code = harness::for_kind(agent.kind).kind() == workspace::AgentKind::claude;
  if (!claude_code) return HydrateChoice{agent.claude_session_id, true, false};
  if (agent.ui_mode != workspace::UiMode::terminal) return HydrateChoice{agent.claude_session_id, false, false};
  if (agent.claude_session_id) return HydrateChoice{agent.claude_session_id, true, false};
  return HydrateChoice{std::nullopt, true, !agent.bare};
}

Service<protocol::Hydrate> hydrate_message(agents_plugin::AppState& state, std::string_view project_id,
                                           std::string_view agent_id, std::optional<std::uint64_t> before_byte,
                                           TranscriptLister* lister) {
  auto snap = snapshot_agent(state, project_id, agent_id);
  if (!snap) return std::unexpected(std::move(snap.error()));
  auto cwd = spawn_cwd_for(snap->agent, snap->project_path);
  if (!cwd) return std::unexpected(std::move(cwd.error()));

  HydrateChoice choice = choose_hydrate_session(snap->agent);
  if (choice.pick) {
    const std::vector<TranscriptCandidate> entries =
        snap->agent.host_id ? hy_remote_transcripts(state, *snap, lister) : hy_local_transcripts(*cwd);
    if (!entries.empty()) {
      // If the claimed ids cannot be read, no transcript is picked, as it might belong to another
      // agent; the session id from the choice stays.
      if (const auto claimed = claimed_session_ids(state, agent_id))
        choice.session_id = pick_unclaimed_transcript(*claimed, entries, snap->agent.created_at);
    }
  }
  protocol::Hydrate msg;
  msg.session_id = std::move(choice.session_id);
  // A POSIX path may hold bytes that are not valid UTF-8, so the conversion is lossy rather than
  // failing the request.
  msg.cwd = kit::lossy_utf8(cwd->native());
  msg.attributed_only = choice.attributed_only;
  msg.before_byte = before_byte;
  return msg;
}

Service<> gui_hydrate_blocking(api::App&, agents_plugin::AppState& state, std::string_view project_id,
                               std::string_view agent_id, std::optional<std::uint64_t> before_byte,
                               TranscriptLister* lister) {
  // The message is built before the client is looked up, so an error in the agent or its folder is
  // reported ahead of a missing connection.
  auto msg = hydrate_message(state, project_id, agent_id, before_byte, lister);
  if (!msg) return std::unexpected(std::move(msg.error()));
  const corrald_client::ClientPtr client = existing_corrald_for_agent(state, agent_id);
  if (!client) return std::unexpected(std::string(corrald_client::send_text::kNotConnected));
  return corrald_client::send(client, agent_id, protocol::ClientMsg{std::move(*msg)});
}

// With `rest_` set the call goes there. Without it this is the one forwarding method that still
// works, through send_in_app; the others answer kNotBuilt.
Service<> PluginSessions::send_in(api::App& app, agents_plugin::AppState& state, store::Backend& store,
                                  std::string_view agent_id, JsonArg content, std::optional<std::string> message_id) {
  if (rest_) return rest_->send_in(app, state, store, agent_id, std::move(content), std::move(message_id));
  return send_in_app(state, store, agent_id, std::move(content), std::move(message_id));
}

Service<SpawnOutcome> PluginSessions::spawn_blocking(api::App& app, agents_plugin::AppState& state,
                                                     std::string_view project_id, std::string_view agent_id) {
  if (!rest_) return std::unexpected(std::string(kNotBuilt));
  return rest_->spawn_blocking(app, state, project_id, agent_id);
}

// Does not consult `rest_`. `lister_` keeps ownership and may be null, in which case a host's
// transcripts are left out.
Service<> PluginSessions::hydrate_blocking(api::App& app, agents_plugin::AppState& state, std::string_view project_id,
                                           std::string_view agent_id, std::optional<std::uint64_t> before_byte) {
  return gui_hydrate_blocking(app, state, project_id, agent_id, before_byte, lister_.get());
}

Service<TakeThreadOutcome> PluginSessions::take_thread_blocking(api::App& app, agents_plugin::AppState& state,
                                                                std::string_view agent_id) {
  if (!rest_) return std::unexpected(std::string(kNotBuilt));
  return rest_->take_thread_blocking(app, state, agent_id);
}

Service<std::vector<LocalCommand>> PluginSessions::local_commands(agents_plugin::AppState& state,
                                                                  std::string_view project_id,
                                                                  std::string_view agent_id) {
  if (!rest_) return std::unexpected(std::string(kNotBuilt));
  return rest_->local_commands(state, project_id, agent_id);
}

// The name and bytes are moved on, so a large upload is not copied here.
Service<> PluginSessions::upload_to_daemon(agents_plugin::AppState& state, std::string_view agent_id,
                                           std::string file_name, std::vector<std::uint8_t> bytes,
                                           std::optional<std::string> upload_id) {
  if (!rest_) return std::unexpected(std::string(kNotBuilt));
  return rest_->upload_to_daemon(state, agent_id, std::move(file_name), std::move(bytes), std::move(upload_id));
}

}  // namespace gui
