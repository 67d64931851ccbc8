// Walks the client runs over what its engines and the provider streams
// report: which agents keep an engine busy and with what, the first peer
// engine that listens on a port, and the tool calls of a Claude Code record
// that start or watch background tasks. Each looks at one item (or takes the
// next item of a list) and keeps nothing between calls; none logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "json/value.hpp"

namespace corrald_client {

// One child of an engine's /ready report: its agent and what keeps it busy
// (turn when "turnOpen" is true, else workflow when "workflow" is true, else
// subagent when "openTasks" is an integer above zero, else shell when
// "backgroundShells" is, else subagent); none for a child whose "alive" is
// false, whose "busy" is not true, or without a string "agentId".
std::optional<corrald_update::CorraldUpdateBlocker> ready_busy_agent(const json::Value& child);

// The first agent of `ids` that `client` sees busy, with the first work that
// holds in the order turn, workflow, task (subagent), shell; `ids` is left
// holding the agents after it (empty when none was busy).
std::optional<corrald_update::CorraldUpdateBlocker> own_busy_agent(std::span<const std::string>& ids,
                                                                   const CorraldClient& client);

// The first peer that has a port, with that port; none when no peer has one.
std::optional<std::pair<ClientPtr, std::uint16_t>> first_peer_with_port(const std::vector<ClientPtr>& peers);

// The ids after each "/tasks/" of `command` made of ASCII letters, digits,
// "-" and "_" and directly followed by ".output", each once, in order.
std::vector<std::string> referenced_task_ids(std::string_view command);

// One element of a Claude Code record's content: a "tool_use" with a string
// "id" named "Monitor", or named "Bash" with "run_in_background" true and at
// least one task its "command" names, gives its id and those task ids; any
// other element gives none.
std::optional<AwaitedToolUse> background_task_refs(const json::Value& item);

}  // namespace corrald_client
