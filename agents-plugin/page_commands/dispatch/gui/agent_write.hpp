// Small record steps the switch commands share: one agent's record changed
// through the store's write guard and read back.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}
namespace store {
class Backend;
}

namespace gui {

// Takes the write guard ("project not found", "agent not found", the
// guard's or the save's error text), applies `change` to a copy of the
// agent's record, saves it and answers the agent as saved. Memory keeps the
// old record when the save fails.
std::expected<workspace::Agent, std::string> write_agent(store::Backend& store, std::string_view project_id,
                                                         std::string_view agent_id,
                                                         const std::function<void(workspace::Agent&)>& change);

// A copy of the agent as the store reads it now, with its project's folder
// and the workspace's agent defaults ("project not found", "agent not found").
struct AgentRead {
  workspace::Agent agent;
  std::filesystem::path project_path;
  workspace::AgentDefaults defaults;
};
std::expected<AgentRead, std::string> read_agent(store::Backend& store, std::string_view project_id,
                                                 std::string_view agent_id);

}  // namespace gui
