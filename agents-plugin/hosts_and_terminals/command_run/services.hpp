// What a command run needs of the rest of the application, and its times.
// The application fills the services with the agents' gates, records, shell
// dock and event emission; tests with their own.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/command_run/registry.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/shell_dock.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/step.hpp"

namespace command_run {

// The times of a run; tests shorten them.
struct Timing {
  std::chrono::milliseconds start_budget{std::chrono::seconds(20)};   // the whole start
  std::chrono::milliseconds gate_poll{10};                            // waits for a busy lock or guard
  std::chrono::milliseconds poll_local{250};                          // the watcher's cycle on this computer
  std::chrono::milliseconds poll_remote{500};                         // and on another machine
  std::chrono::milliseconds quiet{std::chrono::seconds(1)};           // no new output before a prompt is judged
  std::chrono::milliseconds lost{std::chrono::seconds(15)};           // without any observation: the run is lost
  std::chrono::milliseconds escalate{std::chrono::seconds(2)};        // interrupt, then the pane is killed
  std::chrono::milliseconds pipe_off{2500};                           // collector still reading: close its pipe
  std::chrono::milliseconds collector_late{std::chrono::seconds(5)};  // and give up on it
  std::chrono::milliseconds fetch{std::chrono::seconds(15)};          // the output's transfer
};

class RunServices {
 public:
  virtual ~RunServices() = default;

  virtual Registry& runs() = 0;
  virtual const EventSink& events() = 0;
  virtual gui::ShellDock& dock() = 0;

  // Holds the agent's gates for the start (its lifecycle lock shared, a
  // launch in flight, the ownership claim) once the agent is found listed for
  // this application: a handle whose release lets them go, or the error text
  // the start fails with. Waits poll every `timing().gate_poll`, checked
  // against `budget` ("permit").
  virtual std::expected<std::shared_ptr<void>, std::string> admit(std::string_view project_id,
                                                                  std::string_view agent_id,
                                                                  const StartBudget& budget) = 0;
  // The agent with its project and host ("agent not found", ...).
  virtual std::expected<std::shared_ptr<const gui::AgentSnapshot>, std::string> snapshot(std::string_view project_id,
                                                                                         std::string_view agent_id) = 0;
  // The label of a registered host, none when it is unknown.
  virtual std::optional<std::string> host_label(std::string_view host_id) = 0;
  // The tmux session name of the agent's shell.
  virtual std::string shell_session_name(std::string_view project_id, std::string_view agent_id) = 0;
  // The shell's spawn guard ("gui-shell:<agent id>") taken without blocking:
  // held while the handle lives; null while another holder has it.
  virtual std::shared_ptr<void> try_shell_guard(std::string_view agent_id) = 0;
  // The agent is still among the agents of a project.
  virtual bool agent_exists(std::string_view agent_id) = 0;

  virtual const Timing& timing() = 0;
};

}  // namespace command_run
