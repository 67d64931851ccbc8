// What the command runs use of the running application: the registered run
// registry, the agent's gates (lifecycle lock, launches in flight, ownership,
// listing), its record, its host's label, the shell's spawn guard, and the
// events to the web interface.
#pragma once

#include <memory>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/services.hpp"
#include "app/api/app.hpp"

namespace agents_plugin::command_run {

class AppRunServices final : public ::command_run::RunServices {
 public:
  // `runs` is the plug-in's registered registry; `in_flight` the launch
  // marks the spawns count in, so the cleanup passes leave a starting run's
  // agent alone (none: the state's `launches`).
  AppRunServices(std::shared_ptr<AppState> state, std::shared_ptr<CommandRuns> runs,
                 std::shared_ptr<gui::ShellDock> dock, std::shared_ptr<gui::LaunchInFlight> in_flight,
                 ::command_run::Timing timing = {});

  ::command_run::Registry& runs() override { return *runs_; }
  const ::command_run::EventSink& events() override { return events_; }
  gui::ShellDock& dock() override { return *dock_; }
  std::expected<std::shared_ptr<void>, std::string> admit(std::string_view project_id, std::string_view agent_id,
                                                          const ::command_run::StartBudget& budget) override;
  std::expected<std::shared_ptr<const gui::AgentSnapshot>, std::string> snapshot(std::string_view project_id,
                                                                                 std::string_view agent_id) override;
  std::optional<std::string> host_label(std::string_view host_id) override;
  std::string shell_session_name(std::string_view project_id, std::string_view agent_id) override;
  std::shared_ptr<void> try_shell_guard(std::string_view agent_id) override;
  bool agent_exists(std::string_view agent_id) override;
  const ::command_run::Timing& timing() override { return timing_; }

 private:
  std::shared_ptr<AppState> state_;  // never null
  std::shared_ptr<CommandRuns> runs_;
  std::shared_ptr<gui::ShellDock> dock_;
  std::shared_ptr<gui::LaunchInFlight> in_flight_;
  ::command_run::Timing timing_;
  ::command_run::EventSink events_;
};

}  // namespace agents_plugin::command_run
