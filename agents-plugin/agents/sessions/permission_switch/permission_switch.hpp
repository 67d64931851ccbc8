// The two steps of a permission-mode change that the switch hands to its
// agent's harness and thread host: the extra writable roots the live change
// carries, and putting back the Muse profile when the change is undone.
// Both run on the switch's own thread, inside its flow.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace gui {

// The writable roots of the live change to `mode` for the agent working in
// `cwd`: the harness's list for a clone on this computer (the agent has no
// host) or on a host (POSIX paths). Empty for the harnesses without roots.
std::vector<std::string> permission_switch_apply(const harness::Harness& harness, std::string_view mode,
                                                 const workspace::Agent& agent, std::string cwd);

// Writes the agent's Muse profile (none: removes it) on the agent's machine
// and answers the one it replaced: the switch's host's write.
using MuseProfileWrite = std::function<std::expected<std::optional<std::string>, std::string>(
    std::string_view agent_id, const std::optional<std::string>& profile)>;

// Rewrites the agent's Muse profile for `mode` (none: no profile) through
// `write`. A failure is handed to `log` as the one line
// "[vantory] WARN gui.permission_switch_restore agent=.. reason=.."; a success
// is dropped.
void permission_switch_restore(const MuseProfileWrite& write, std::string_view agent_id,
                               const std::optional<std::string>& mode,
                               const std::function<void(std::string_view)>& log);

}  // namespace gui
