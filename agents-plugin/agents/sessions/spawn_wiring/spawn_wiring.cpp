// The plug-in's spawn road: the admission over the session launch.
#include <utility>

#include "agents-plugin/agents/launch/muse_settings/muse_settings.hpp"
#include "agents-plugin/agents/launch/relaunch/relaunch.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"

namespace gui {

const SpawnSeams& plugin_spawn_seams() {
  // Never destroyed: a spawn job on the blocking pool keeps a reference to it
  // and may still run while the process's statics are torn down.
  static const SpawnSeams& seams = *new SpawnSeams([] {
    SpawnSeams s;
    s.launch = [](api::App& app, agents_plugin::AppState& state, std::string_view project_id,
                  std::string_view agent_id, AgentSnapshot snapshot) {
      return launch_session_blocking(app, state, project_id, agent_id, std::move(snapshot));
    };
    s.muse = std::make_shared<AppMuseSettings>();
    return s;
  }());
  return seams;
}

std::expected<SpawnReply, std::string> gui_spawn_blocking(api::App& app, agents_plugin::AppState& state,
                                                          std::string project_id, std::string agent_id) {
  return gui_spawn_blocking(app, state, std::move(project_id), std::move(agent_id), plugin_spawn_seams());
}

boost::asio::awaitable<std::expected<SpawnReply, std::string>> spawn_async(api::App& app, SpawnArgs args) {
  std::expected<SpawnReply, std::string> done = co_await spawn_async(app, std::move(args), plugin_spawn_seams());
  co_return done;
}

boost::asio::awaitable<void> relaunch_respawn(RelaunchRequest request) {
  co_await relaunch_respawn(std::move(request), plugin_spawn_seams());
}

}  // namespace gui
