// The small pieces the attach road and the state polling share: the spawn
// timeline of an agent (begun at its creation or reopen, taken by the attach),
// the text a failed session spawn shows the user, a flag's value in a launch
// line, one agent's state row, and the last-active stamp of an attach.
#pragma once

#include <optional>
#include <string_view>

#include "agents-plugin/spawn_timeline/timeline.hpp"

namespace agents_plugin {
class AppState;
}

namespace spawn_timeline {

// Makes (or replaces) the agent's timeline: started now, `remote` as given,
// every phase empty.
void begin_spawn_timeline(agents_plugin::AppState& state, std::string_view agent_id, bool remote);

// Removes and returns the agent's timeline; none when it has none.
std::optional<Timeline> take_spawn_timeline(agents_plugin::AppState& state, std::string_view agent_id);

}  // namespace spawn_timeline
