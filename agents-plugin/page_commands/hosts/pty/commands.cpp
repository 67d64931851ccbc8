/*
 * Handlers that read their arguments, act on shared AppState and answer the page once through the
 * invocation's resolver, with JSON text or an error. The argument helpers have already answered
 * when they come back empty, so a handler then simply returns. Sessions, subscription counts,
 * split shares and the focused agent each have their own mutex; where subscriptions and sessions
 * are locked together, subscriptions come first. The handlers reach the dispatcher through the row
 * table at the end.
 */
#include "agents-plugin/page_commands/hosts/pty/commands.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/theme.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"

namespace gui {

namespace {

using agents_plugin::AppState;
using Session = std::shared_ptr<pty::PtySession>;

// The answer of writes and resizes, which need a session. Subscribing, the liveness check and
// capturing a share treat a missing session as an ordinary case instead.
constexpr std::string_view kNotAttached = "agent not attached";
// How long a resize waits for tmux to give the window the terminal's new
// width before it re-applies the left pane's share.
constexpr std::chrono::milliseconds kWindowResizeWait{1000};

// The registered session of `key`, if any (an entry without a session
// counts as none). The caller holds the sessions mutex.
Session pc_find_locked(const AppState& state, std::string_view key) {
  const auto it = state.sessions.find(std::string(key));
  if (it == state.sessions.end() || !it->second) return nullptr;
  return *it->second;
}

// Returns a shared pointer, so the session object stays valid after the lock is released, even if
// its registry entry is removed meanwhile.
Session pc_find(AppState& state, std::string_view key) {
  const std::lock_guard lock(state.sessions_mutex);
  return pc_find_locked(state, key);
}

// The part of an error before its first cause ("resize pty" of "resize pty: ...").
std::string pc_outermost(const std::string& error) { return error.substr(0, error.find(": ")); }

// The command's state and its text arguments `keys` in order; none once
// answered (the state's absence or the first bad argument).
struct PtyCall {
  std::shared_ptr<AppState> state;
  std::vector<std::string> texts;
};

// Texts come back by position: for keys {"agentId", "data"}, texts[0] is the agent and texts[1]
// the data. Callers index them without a check, so the indexes must follow the key list.
std::optional<PtyCall> pc_call(api::App& app, api::Invocation& invocation, std::string_view command,
                            std::initializer_list<std::string_view> keys) {
  auto state = command_state(app, invocation);
  if (!state) return std::nullopt;
  auto texts = command_text_args(command, invocation, keys);
  if (!texts) return std::nullopt;
  return PtyCall{std::move(state), std::move(*texts)};
}

// Rows and columns are 16-bit unsigned, so 70000 rows is refused as an invalid argument before any
// session is looked up.
struct ResizeArgs {
  std::string agent;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};
constexpr auto kPcResize =
    arg_table(arg("agentId", &ResizeArgs::agent), arg("rows", &ResizeArgs::rows), arg("cols", &ResizeArgs::cols));

// Touches neither the session nor its subscription count: output keeps flowing to the page after a
// detach.
void pc_agent_detach(api::App& app, api::Invocation& invocation) {
  if (!command_state(app, invocation)) return;
  invocation.resolver.json("null");
}

void pc_write_to_pty(api::App& app, api::Invocation& invocation) {
  auto call = pc_call(app, invocation, "write_to_pty", {"agentId", "data"});
  if (!call) return;
  const Session session = pc_find(*call->state, call->texts[0]);
  if (!session) return invocation.resolver.error(std::string(kNotAttached));
  // Queues the text for the writer without waiting for the terminal to take it. Even an empty text
  // is pushed, because the push also reports an earlier write failure.
  auto pushed = session->input->push(std::move(call->texts[1]));
  if (pushed) return invocation.resolver.json("null");
  // The queue's own refusals go out as they are; anything else is the
  // writer's failed write.
  std::string& refusal = pushed.error();
  // Matched by exact text, so these literals must stay equal to the queue's own wording. A failure
  // such as "write: Input/output error" goes out as "write to pty: write: Input/output error".
  if (refusal == "pty input closed" || refusal == "ptyBackpressure") return invocation.resolver.error(std::move(refusal));
  invocation.resolver.error("write to pty: " + refusal);
}

void pc_subscribe_pty(api::App& app, api::Invocation& invocation) {
  auto call = pc_call(app, invocation, "subscribe_pty", {"agentId"});
  if (!call) return;
  AppState& state = *call->state;
  {
    // Held together with the sessions mutex until the block ends, so the count, the live flag and
    // the replay state change as one step against a concurrent unsubscribe. Both handlers lock in
    // this order; reversing it in one of them could deadlock.
    const std::lock_guard subscribers(state.pty_subscribers_mutex);
    // A new key starts at zero and becomes 1. It is counted even when no session is registered
    // under it yet.
    ++state.pty_subscribers[call->texts[0]];
    const std::lock_guard sessions(state.sessions_mutex);
    if (const Session session = pc_find_locked(state, call->texts[0])) {
      session->live->store(true);
      // Raw sessions hold their output for replay; tmux sessions have none, and for them setting
      // the live flag is enough.
      if (session->replay) {
        const std::string event = "pty:data:" + session->session;
        // The held output once, then every new chunk from the pump, in order.
        session->replay->subscribe_joined(
            [&state, &event](std::string_view text) { return pty_app::emit_pty_data(state, event, text).has_value(); });
      }
    }
  }
  invocation.resolver.json("null");
}

void pc_unsubscribe_pty(api::App& app, api::Invocation& invocation) {
  auto call = pc_call(app, invocation, "unsubscribe_pty", {"agentId"});
  if (!call) return;
  AppState& state = *call->state;
  {
    const std::lock_guard subscribers(state.pty_subscribers_mutex);
    std::uint32_t remaining = 0;
    if (const auto it = state.pty_subscribers.find(call->texts[0]); it != state.pty_subscribers.end()) {
      // The last subscription removes the entry instead of leaving a zero: 2 becomes 1, and 1 is
      // erased with `remaining` at 0. An unknown key also leaves 0, so a surplus unsubscribe
      // cannot wrap the unsigned count.
      if (it->second < 2) {
        state.pty_subscribers.erase(it);
      } else {
        remaining = --it->second;
      }
    }
    const std::lock_guard sessions(state.sessions_mutex);
    if (const Session session = pc_find_locked(state, call->texts[0])) {
      session->live->store(remaining > 0);
      // Giving up the replay at zero lets the next first subscriber receive the held output again.
      if (remaining == 0 && session->replay) session->replay->unsubscribe();
    }
  }
  invocation.resolver.json("null");
}

void pc_pty_is_alive(api::App& app, api::Invocation& invocation) {
  auto call = pc_call(app, invocation, "pty_is_alive", {"sessionKey"});
  if (!call) return;
  const Session session = pc_find(*call->state, call->texts[0]);
  // An unknown key answers false rather than an error.
  invocation.resolver.json(session && session->running->load() ? "true" : "false");
}

// The remembered left-pane share of `agent`, if any.
std::optional<float> pc_ratio(AppState& state, const std::string& agent) {
  const std::lock_guard lock(state.split_ratios_mutex);
  const auto it = state.split_ratios.find(agent);
  if (it == state.split_ratios.end()) return std::nullopt;
  return static_cast<float>(it->second);
}

void pc_remember_ratio(AppState& state, const std::string& agent, float share) {
  const std::lock_guard lock(state.split_ratios_mutex);
  state.split_ratios[agent] = share;
}

// The share is read before the terminal changes size and applied again afterwards. With a left
// pane of 62 columns out of 100, the share is 0.62, and a resize to 150 columns gives the pane 93.
void pc_resize_pty(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto args = command_args("resize_pty", invocation, kPcResize);
  if (!args) return;
  const std::string& agent = args->agent;
  const Session found = pc_find(*state, agent);
  if (!found) return invocation.resolver.error(std::string(kNotAttached));
  const std::string name = found->session;
  // Only the application's agent sessions have a layout to keep.
  const bool agent_session = name.starts_with("vantory-");
  // Only a missing share is read from tmux. Reading it at each resize would let rounding build up:
  // 62 % of 80 columns becomes 49, which would read back as 0.6125.
  if (agent_session && !pc_ratio(*state, agent)) {
    auto read = tmux::read_left_ratio(name);
    if (!read) return invocation.resolver.error(pc_outermost(read.error()));
    // A window that is not split yields no share; nothing is stored, and the next resize asks
    // again.
    if (*read) pc_remember_ratio(*state, agent, **read);
  }
  const std::optional<float> ratio = agent_session ? pc_ratio(*state, agent) : std::nullopt;
  // The session may have gone while tmux was asked.
  const Session session = pc_find(*state, agent);
  if (!session) return invocation.resolver.error(std::string(kNotAttached));
  // Up to here a failure ends the command with an error. Once the terminal has its new size,
  // trouble with the share is only logged and the answer is still null.
  if (auto resized = session->resize(args->rows, args->cols); !resized)
    return invocation.resolver.error(pc_outermost(resized.error()));
  if (ratio) {
    // The share is of the window's new width: applied before tmux has heard
    // of the new size, it would be taken of the old width and then stretched
    // or squeezed with the window.
    if (!tmux::await_window_width(name, args->cols, kWindowResizeWait))
      applog::debug("resize_pty", fmt::format("{} not {} wide in time; applying the share anyway", name, args->cols));
    if (auto applied = tmux::apply_left_ratio(transport::Transport::local(), name, *ratio); !applied)
      applog::warn(fmt::format("apply_left_ratio({})", name), "failed: " + pc_outermost(applied.error()));
  }
  invocation.resolver.json("null");
}

// Replaces the remembered share after the divider has moved: 32 columns of 80 stores 0.4, which
// later resizes apply. A window without a split leaves any earlier share in place.
void pc_capture_split_ratio(api::App& app, api::Invocation& invocation) {
  auto call = pc_call(app, invocation, "capture_split_ratio", {"agentId"});
  if (!call) return;
  const Session session = pc_find(*call->state, call->texts[0]);
  if (!session) return invocation.resolver.json("null");
  auto read = tmux::read_left_ratio(session->session);
  if (!read) return invocation.resolver.error(pc_outermost(read.error()));
  if (*read) pc_remember_ratio(*call->state, call->texts[0], **read);
  invocation.resolver.json("null");
}

void pc_agent_focus(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto agent = command_arg<std::optional<std::string>>("agent_focus", invocation, "agentId");
  // The outer optional is empty when the argument was bad and already answered; the inner one is
  // empty for a null agentId, which clears the focus.
  if (!agent) return;
  {
    const std::lock_guard lock(state->focused_agent_mutex);
    state->focused_agent = std::move(*agent);
  }
  invocation.resolver.json("null");
}

void pc_claude_set_theme(api::App& app, api::Invocation& invocation) {
  auto call = pc_call(app, invocation, "claude_set_theme", {"theme"});
  if (!call) return;
  auto set = pty_commands::set_claude_theme(*call->state, call->texts[0]);
  if (!set) return invocation.resolver.error(std::move(set.error()));
  invocation.resolver.json("null");
}

// Handlers that read arguments pass the same command name to the argument helpers, so a rename has
// to change both places.
const CommandRow kPtyRows[] = {
    {"agent_detach", ArmKind::sync, &pc_agent_detach, nullptr},
    {"write_to_pty", ArmKind::sync, &pc_write_to_pty, nullptr},
    {"subscribe_pty", ArmKind::sync, &pc_subscribe_pty, nullptr},
    {"unsubscribe_pty", ArmKind::sync, &pc_unsubscribe_pty, nullptr},
    {"pty_is_alive", ArmKind::sync, &pc_pty_is_alive, nullptr},
    {"resize_pty", ArmKind::sync, &pc_resize_pty, nullptr},
    {"capture_split_ratio", ArmKind::sync, &pc_capture_split_ratio, nullptr},
    {"agent_focus", ArmKind::sync, &pc_agent_focus, nullptr},
    {"claude_set_theme", ArmKind::sync, &pc_claude_set_theme, nullptr},
};

}  // namespace

// The span views a static array, so it stays valid for as long as the program runs.
std::span<const CommandRow> pty_rows() { return kPtyRows; }

}  // namespace gui
