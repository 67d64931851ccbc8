// The command runs started from the web interface, by run id, and the record
// each change of a run sends to the interface.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents-plugin/hosts_and_terminals/command_run/record.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace command_run {

// What every tmux or shell call on a run needs: the application's tmux
// server, the agent's machine and whether that is not this computer.
struct RunTarget {
  std::string socket{"vantory"};
  transport::Transport box = transport::Transport::local();
  bool remote = false;
};

// A started run's pane.
struct LiveTarget {
  RunTarget target;
  std::string pane_id;  // "%12"
};

// One entry of the registry.
struct RunEntry {
  RunRecord record;
  std::string agent_id;
  std::optional<LiveTarget> live;  // set once the start succeeded
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);  // only ever set
};

// Sends one event with a JSON payload to the web interface: nothing, or why not.
using EventSink = std::function<std::expected<void, std::string>(std::string_view event, std::string_view payload)>;

// "gui:command:<agent id>" with the record's JSON; a refusal is logged
// "gui.command_emit agent=… run=… err=…" and otherwise ignored.
void emit_run(const EventSink& sink, std::string_view agent_id, const RunRecord& record);

// The runs of all agents under one mutex, held for single map operations
// only, never across a tmux call or an emission.
struct Registry {
  std::mutex mutex;  // a leaf; guards runs
  std::unordered_map<std::string, RunEntry> runs;

  void insert(RunEntry entry);
  void remove(std::string_view run_id);
  // The pane of a live run of that agent: "runNotFound" (no such run, or
  // another agent's), "runFinished", "runStarting" (no pane yet).
  std::expected<LiveTarget, std::string> live_target(std::string_view agent_id, std::string_view run_id);
  // Copies of the agent's records, in the map's order.
  std::vector<RunRecord> list(std::string_view agent_id);
  // Sets the run's cancel flag unless it finished; "runNotFound" likewise.
  std::expected<void, std::string> cancel(std::string_view agent_id, std::string_view run_id);
  // Forgets a finished run, leaves others; "runNotFound" likewise.
  std::expected<void, std::string> ack(std::string_view agent_id, std::string_view run_id);
  // Applies `change` to the run's record under the mutex and gives a copy;
  // none when the run is no longer registered.
  std::optional<RunRecord> update(std::string_view run_id, const std::function<void(RunEntry&)>& change);
};

// With a reason: logs "gui.command_needs_input agent=… run=… reason=…" and
// sets the run to needsInput; without: back to running. The changed record
// is emitted after the mutex is released; a run no longer registered emits
// nothing.
void note_needs_input(Registry& runs, const EventSink& sink, std::string_view agent_id, std::string_view run_id,
                      std::optional<std::string_view> reason);

}  // namespace command_run
