/*
 * Gives a job shared ownership of the plug-in's state, or throws when the application has none;
 * the two text builders only format, so the same wording is available to a caller that does not
 * throw.
 */
#include "agents-plugin/agents/state/app_state/job_state.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"

namespace agents_plugin {

std::shared_ptr<AppState> job_state(api::App& app, std::string_view command) {
  auto state = app.state<AppState>();
  if (!state) throw std::runtime_error(state_not_managed(command));
  return state;
}

std::string state_not_managed(std::string_view command) {
  return fmt::format("state not managed for field `state` on command `{}`", command);
}

std::string join_failure(std::string_view command, std::string_view what) {
  return fmt::format("{} task failed to join: {}", command, what);
}

}  // namespace agents_plugin
