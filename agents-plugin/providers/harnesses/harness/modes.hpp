// The permission modes each harness offers and the mode an agent's stored
// mode becomes when the application reads its workspace back after a
// restart: the part of the harness interface the workspace store calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/providers/harnesses/harness/harness.hpp"

namespace harness {

// The store's permission decay rule (`workspace::ModeAfterRestart`): the mode
// that survives a restart of a mode the kind's harness lists; none for a mode
// it does not list.
std::optional<std::string> mode_after_restart(workspace::AgentKind kind, std::string_view mode);

}  // namespace harness
