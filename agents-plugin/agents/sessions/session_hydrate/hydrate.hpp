// The body of `gui_hydrate`: which provider session's transcript belongs to
// the agent, asked of the agent's engine with one `hydrate` message. The call
// only sends; the engine's `hydrated` frames answer later.
//
// Runs on the blocking pool; the workspace mutex is held only for the
// snapshot and the claimed set. No lifecycle lock, no spawn guard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/agents/creation/session_resume/session_resolution.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "engine/protocol/client_msg.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// The session and attribution sent with a hydrate.
struct HydrateChoice {
  std::optional<std::string> session_id;
  bool attributed_only = false;
  bool pick = false;  // a terminal Claude Code agent without a session: pick a transcript
  friend bool operator==(const HydrateChoice&, const HydrateChoice&) = default;
};

// Codex and Muse: the recorded session, attributed only. Claude Code in gui
// (or unknown) mode: the recorded session, not attributed only. Claude Code
// in terminal mode: attributed only, the recorded session or else a pick
// (none for a bare agent).
HydrateChoice choose_hydrate_session(const workspace::Agent& agent);

// The `hydrate` message for the agent: its working directory, the session
// chosen and the attribution (the snapshot's and working directory's errors).
// `lister` lists a remote agent's transcripts for the pick (null: no pick on
// hosts).
Service<protocol::Hydrate> hydrate_message(agents_plugin::AppState& state, std::string_view project_id,
                                           std::string_view agent_id, std::optional<std::uint64_t> before_byte,
                                           TranscriptLister* lister);

// Sends the hydrate for the agent ("corrald not connected" without an engine
// client for its host; the send's error text).
Service<> gui_hydrate_blocking(api::App& app, agents_plugin::AppState& state, std::string_view project_id,
                               std::string_view agent_id, std::optional<std::uint64_t> before_byte,
                               TranscriptLister* lister);

// The plug-in's session services: the hydrate is built here and the send is
// the send road's (`send_in_app`); every other member goes to `rest` when
// set (a test's versions replace the send too), else answers "notBuilt".
class PluginSessions final : public SessionServices {
 public:
  explicit PluginSessions(std::shared_ptr<SessionServices> rest = nullptr,
                          std::shared_ptr<TranscriptLister> lister = nullptr)
      : rest_(std::move(rest)), lister_(std::move(lister)) {}

  Service<> send_in(api::App& app, agents_plugin::AppState& state, store::Backend& store, std::string_view agent_id,
                    JsonArg content, std::optional<std::string> message_id) override;
  Service<SpawnOutcome> spawn_blocking(api::App& app, agents_plugin::AppState& state, std::string_view project_id,
                                       std::string_view agent_id) override;
  Service<> hydrate_blocking(api::App& app, agents_plugin::AppState& state, std::string_view project_id,
                             std::string_view agent_id, std::optional<std::uint64_t> before_byte) override;
  Service<TakeThreadOutcome> take_thread_blocking(api::App& app, agents_plugin::AppState& state,
                                                  std::string_view agent_id) override;
  Service<std::vector<LocalCommand>> local_commands(agents_plugin::AppState& state, std::string_view project_id,
                                                    std::string_view agent_id) override;
  Service<> upload_to_daemon(agents_plugin::AppState& state, std::string_view agent_id, std::string file_name,
                             std::vector<std::uint8_t> bytes, std::optional<std::string> upload_id) override;

 private:
  std::shared_ptr<SessionServices> rest_;
  std::shared_ptr<TranscriptLister> lister_;
};

}  // namespace gui
