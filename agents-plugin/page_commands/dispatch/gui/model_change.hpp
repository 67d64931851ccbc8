// Changing an agent's model and effort (`gui_set_model`): the shared switch
// of Codex and Muse (`set_model_in`, which checks, stores and applies the
// change), and the two helpers of Claude Code's own road: the live effort
// message and the workspace defaults a new model's effort comes from.
//
// The record is stored before anything is sent: a failed `setModel` or
// `setEffort` is only logged. The store's write guard is held only while the
// record is written. Every call blocks (store writes, a release wait of up
// to 15 s): run it on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/state/child_control.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/providers/codex/codex_models/catalog.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}
namespace store {
class Backend;
}

namespace gui {

// The model and effort switch: "unknownValue" for the literal "unknown",
// "harnessInvalidValue" for a model or effort the harness does not list,
// lookups' and the store's errors as texts. `child_live`: the agent's engine
// client runs its child (itself or through a legacy engine); only then is
// anything sent.
std::expected<workspace::Agent, std::string> set_model_in(corrald_client::ChildControl& control,
                                                          store::Backend& store, std::string_view project_id,
                                                          std::string_view agent_id,
                                                          const std::optional<std::string>& model,
                                                          const std::optional<std::string>& effort, bool child_live,
                                                          const codex_models::CodexCatalog& catalog);

// Sends `setModel` (with a model) and `setEffort` (an effort the harness
// lists) to the agent's engine; failures are logged.
void send_effort_live(const harness::Harness& harness, const corrald_client::ClientPtr& client,
                      std::string_view agent_id, const std::optional<std::string>& model, std::string_view effort);

// A copy of the loaded workspace's agent defaults.
std::expected<workspace::AgentDefaults, std::string> workspace_defaults(agents_plugin::AppState& state);

}  // namespace gui
