// The spawn admission as session services, with the routines of the other
// session services beside it; the plug-in's setup installs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"

namespace gui {

// Session services that answer the spawn through the admission, the send
// through the send road (`send_in_app`), and the thread take-over, the slash
// commands and the uploads through their own routines. Set as
// `PluginSessions`' rest, which hydrates by itself: the hydrate here answers
// "notBuilt".
class AdmissionSessions final : public SessionServices {
 public:
  explicit AdmissionSessions(SpawnSeams seams) : seams_(std::move(seams)) {}

  Service<SpawnOutcome> spawn_blocking(api::App& app, agents_plugin::AppState& state, std::string_view project_id,
                                       std::string_view agent_id) override;

  Service<> send_in(api::App& app, agents_plugin::AppState& state, store::Backend& store, std::string_view agent_id,
                    JsonArg content, std::optional<std::string> message_id) override;
  Service<> hydrate_blocking(api::App& app, agents_plugin::AppState& state, std::string_view project_id,
                             std::string_view agent_id, std::optional<std::uint64_t> before_byte) override;
  Service<TakeThreadOutcome> take_thread_blocking(api::App& app, agents_plugin::AppState& state,
                                                  std::string_view agent_id) override;
  Service<std::vector<LocalCommand>> local_commands(agents_plugin::AppState& state, std::string_view project_id,
                                                    std::string_view agent_id) override;
  Service<> upload_to_daemon(agents_plugin::AppState& state, std::string_view agent_id, std::string file_name,
                             std::vector<std::uint8_t> bytes, std::optional<std::string> upload_id) override;

 private:
  SpawnSeams seams_;
};

}  // namespace gui
