// Which folders on this computer closing an agent would remove, for the
// commands that ask whether something holds them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/clones/removal/cleanup/footprint.hpp"

namespace close_assessment {

// The cleanup footprint of the agent's local clone (the clone folder with its
// scratch siblings); none for an agent in place, on a host or without a
// clone. Errors: "project not found", "agent not found". Holds the workspace
// lock only while it reads the records.
std::expected<std::optional<cleanup::Footprint>, std::string> local_close_footprint(agents_plugin::AppState& state,
                                                                                    std::string_view project_id,
                                                                                    std::string_view agent_id);

}  // namespace close_assessment
