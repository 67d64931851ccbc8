/*
 * Connects the session services interface to the functions that do the work: spawning, sending,
 * taking over a thread, listing local commands and uploading. The methods keep no state between
 * calls; the seams given to the object are passed on to the spawn, and their machine probe also to
 * the take-over. Errors travel back to the caller as text.
 */
#include "agents-plugin/agents/sessions/spawn_wiring/admission_sessions.hpp"

#include <utility>

#include "agents-plugin/agents/sessions/local_commands/local_commands.hpp"
#include "agents-plugin/agents/sessions/session_send/send_road.hpp"
#include "agents-plugin/agents/launch/take_thread/take_thread.hpp"
#include "agents-plugin/agents/sessions/uploads/uploads.hpp"

namespace gui {

Service<SpawnOutcome> AdmissionSessions::spawn_blocking(api::App& app, agents_plugin::AppState& state,
                                                        std::string_view project_id, std::string_view agent_id) {
  // The ids are copied into strings of their own for the call. A failure is passed on unchanged; a
  // reply is reduced to the outcome the interface promises.
  auto reply = gui_spawn_blocking(app, state, std::string(project_id), std::string(agent_id), seams_);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return spawn_outcome_of(*reply);
}

// `PluginSessions` hands its send to its rest when it has one: the send road.
Service<> AdmissionSessions::send_in(api::App&, agents_plugin::AppState& state, store::Backend& store,
                                     std::string_view agent_id, JsonArg content,
                                     std::optional<std::string> message_id) {
  // The app is not needed here, since send_in_app brings the plug-in's own thread host.
  return send_in_app(state, store, agent_id, std::move(content), std::move(message_id));
}
Service<> AdmissionSessions::hydrate_blocking(api::App&, agents_plugin::AppState&, std::string_view, std::string_view,
                                              std::optional<std::uint64_t>) {
  return std::unexpected(std::string("notBuilt"));
}
Service<TakeThreadOutcome> AdmissionSessions::take_thread_blocking(api::App& app, agents_plugin::AppState& state,
                                                                   std::string_view agent_id) {
  TakeSeams take;
  take.machine_probe = seams_.machine_probe;
  // An engine started for owner claims is the one both installs use.
  take.shared_engine = [](const corrald_client::ClientPtr& client) { return client && client->owner_claims.load(); };
  // The take-over probes the machine the same way a spawn does. A null client counts as an engine
  // that is not shared.
  return gui_take_thread_blocking(app, state, agent_id, take);
}
Service<std::vector<LocalCommand>> AdmissionSessions::local_commands(agents_plugin::AppState& state,
                                                                     std::string_view project_id,
                                                                     std::string_view agent_id) {
  return gui_local_commands(state, project_id, agent_id);
}
Service<> AdmissionSessions::upload_to_daemon(agents_plugin::AppState& state, std::string_view agent_id,
                                              std::string file_name, std::vector<std::uint8_t> bytes,
                                              std::optional<std::string> upload_id) {
  // The gui:: is needed: a plain upload_to_daemon would find this method first, and it would call
  // itself without end.
  return gui::upload_to_daemon(state, agent_id, file_name, std::move(bytes), std::move(upload_id));
}

}  // namespace gui
