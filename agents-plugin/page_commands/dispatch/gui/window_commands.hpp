// The page's state badges and window duties: state_poll (every agent
// session's activity state, one tarnhook pass over it, and the tailnet
// refresh woken when the page polls again after a quiet spell), state_ack and
// state_interrupt (clear a badge, always or only for an interrupted turn),
// restart_gate_reply (the user's answer to a quit the restart gate holds),
// titlebar_caption_rect (validated, not kept) and firstrun_log (the
// first-run progress as log lines).
//
// The listing, the tarnhook pass and the tmux runs go to the blocking pool;
// the rest is done on the runtime task.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "app/api/app.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

std::span<const CommandRow> window_rows();

using StateRows = std::vector<tmux::SessionState>;

// Where state_poll reads the sessions' states and hands them on; run on the
// blocking pool. Tests install their own.
class StatePollService {
 public:
  virtual ~StatePollService() = default;
  // Every "vantory-" session of this computer and the remote hosts, in order.
  virtual std::expected<StateRows, std::string> poll_states(api::App& app, agents_plugin::AppState& state) = 0;
  // One pass of the tarnhook marker bridge over the fresh rows.
  virtual void tarnhook_tick(agents_plugin::AppState& state, const StateRows& rows,
                             std::chrono::steady_clock::time_point now) = 0;
  virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
};

// The restart gate's side of restart_gate_reply, installed by the plug-in's
// start-up: `take_pending` clears the power-off mark and swaps the pending
// mark to false, answering whether a quit was held; `reply` answers the held
// quit (on the main thread). None installed: no quit is ever held.
struct RestartGateHooks {
  std::function<bool()> take_pending;
  std::function<void(api::App& app, bool allow)> reply;
};
void set_restart_gate_hooks(RestartGateHooks hooks);

// Installs the service state_poll uses (none: this computer's tmux server
// only, with no tarnhook pass).
void set_state_poll_service(std::shared_ptr<StatePollService> service);

}  // namespace gui
