// The pieces of the session commands (session_commands.cpp) that the tests
// use: the spawn outcome's writer and the cancel of a Muse workflow run
// through the engine that holds the agent's child.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "app/api/invocation.hpp"

namespace gui {

// {"cwd","resuming","bare","bareConfigDir"?,"model"?,"effort"?,"heldByPeer",
// "settling","peerTitle" (null when none)}.
Written spawn_outcome_to_json(const SpawnOutcome& outcome);

// Where a workflow cancel goes.
class WorkflowCancelSink {
 public:
  virtual ~WorkflowCancelSink() = default;
  // The engine that holds the agent's child announced "museWorkflowControl".
  virtual bool workflow_control() = 0;
  virtual bool holds_child() = 0;
  // Success, the engine's failure code, the send's error or "workflowCancelTimeout".
  virtual std::expected<void, std::string> cancel_workflow(std::string_view run_id) = 0;
};

// The sink over an engine client for one agent: the client that holds the
// child (a legacy one, else a peer, else this one) is asked. Blocks up to the
// engine's answer's 10 s.
class RoutedCancel final : public WorkflowCancelSink {
 public:
  RoutedCancel(corrald_client::ClientPtr client, std::string agent);
  bool workflow_control() override;
  bool holds_child() override;
  std::expected<void, std::string> cancel_workflow(std::string_view run_id) override;

 private:
  corrald_client::ClientPtr holder() const;
  corrald_client::ClientPtr client_;  // the agent's host's client; never null
  std::string agent_;
};

// "notAMuseAgent", "museWorkflowUnsupported", "noChild" (each logged
// gui.workflow_cancel ... sent=false outcome=<code>) before anything is sent;
// otherwise the sink's cancel, logged sent=true (INFO), or sent=true
// outcome=<error> (WARN) with its error returned.
std::expected<void, std::string> workflow_cancel_with(bool is_muse, WorkflowCancelSink& sink, std::string_view agent,
                                                      std::string_view run_id);

}  // namespace gui
