#include "agents-plugin/page_commands/sign_ins/claude_sign_in/sign_in.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/agents/launch/relaunch/relaunch.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "json/writer.hpp"
#include "runtime/blocking.hpp"

namespace claude_login {

namespace {

// The expiry reset hook, set once at start-up; never destroyed, so a
// watcher still running at the process's end finds it whole.
struct ExpiryHook {
  std::mutex mutex;  // a leaf; guards reset
  std::function<void()> reset;
};
ExpiryHook& si_expiry_hook() {
  static auto& hook = *new ExpiryHook;
  return hook;
}

void si_reset_login_expiry() {
  std::function<void()> reset;
  {
    auto& hook = si_expiry_hook();
    std::lock_guard lock(hook.mutex);
    reset = hook.reset;
  }
  if (reset) reset();
}

void si_emit_login(api::App& app, std::string_view key, bool authed, bool retryable,
                   std::optional<std::string_view> message = std::nullopt) {
  auto emitted = emit_to_page(app, "claude:login", claude_login_payload(key, authed, retryable, message));
  if (!emitted) {
    applog::warn("claude_login.emit_failed", fmt::format("agent={} err={}", log_text(key), log_text(emitted.error())));
  }
}

// The agent's running provider process released for a relaunch: the
// outcome's name ("not-running", "released", "timeout").
std::string_view si_release(agents_plugin::AppState& state, std::string_view agent) {
  const corrald_client::ClientPtr client = gui::existing_corrald_for_agent(state, agent);
  if (!client) return gui::release_outcome_name(0);
  return gui::release_outcome_name(static_cast<std::uint8_t>(gui::release_child_for_relaunch(client, agent)));
}

// Reads the sign-in's output to its end, reporting a rejected code while
// the sign-in is current and logging the program's failure reason. Words
// the program answers a code with that are none of those end the page's
// wait for the code, with those words, once `answer_wait` has passed.
void si_output_watch(api::App& app, agents_plugin::AppState& state, const std::string& key, std::uint64_t generation,
                     LoginOutput& output, const std::atomic<std::uint64_t>& codes_sent,
                     std::chrono::milliseconds answer_wait) {
  OutputScan scan;
  AnswerWait answer(answer_wait);
  char chunk[4096];
  for (;;) {
    if (const auto left = answer.left(AnswerWait::Clock::now()); left && !output.readable_within(*left)) {
      const auto words = answer.due(AnswerWait::Clock::now());
      if (words && is_current(state, key, generation)) {
        applog::info("claude_login.code_unanswered", fmt::format("agent={} said={}", log_text(key), log_text(*words)));
        si_emit_login(app, key, false, true, *words);
      }
      continue;
    }
    auto n = output.read(chunk, sizeof chunk);
    if (!n || *n == 0) return;
    const std::string_view read(chunk, *n);
    const OutputScan::Found found = scan.feed(read);
    answer.output(read, codes_sent.load(), found.code_rejected || found.cli_error.has_value(),
                  AnswerWait::Clock::now());
    if (found.code_rejected && is_current(state, key, generation)) {
      applog::info("claude_login.code_rejected", "agent=" + log_text(key));
      si_emit_login(app, key, false, true);
    }
    if (found.cli_error) {
      applog::warn("claude_login.cli_error", fmt::format("agent={} err={}", log_text(key), log_text(*found.cli_error)));
    }
  }
}

void si_watch(api::App& app, agents_plugin::AppState& state, const std::string& key, std::uint64_t generation,
              const LoginTarget& target, const StartedLogin& started, const SignInLimits& limits,
              std::stop_token stop) {
  const Watched watched = wait_and_verify(
      started.child, started.killer, [&] { return is_logged_in(target, limits.probe); }, limits.watch, stop);
  if (watched.stopped) return;  // the application is ending
  if (is_current(state, key, generation)) {
    (void)settle_in(state.claude_logins, key, generation);
  } else if (!watched.authed) {
    applog::info("claude_login.superseded", fmt::format("agent={} generation={}", log_text(key), generation));
    return;
  }
  if (watched.authed) {
    si_reset_login_expiry();
    if (!key.starts_with("provider:") && key != "thispc:claude") {
      applog::info("claude_login.relaunch", fmt::format("agent={} release={}", log_text(key), si_release(state, key)));
    }
  }
  applog::info("claude_login.settled",
               fmt::format("agent={} authed={} timed_out={}", log_text(key), watched.authed, watched.timed_out));
  si_emit_login(app, key, watched.authed, false);
}

}  // namespace

void set_login_expiry_reset(std::function<void()> reset) {
  auto& hook = si_expiry_hook();
  std::lock_guard lock(hook.mutex);
  hook.reset = std::move(reset);
}

std::expected<LoginTarget, std::string> login_target_for(agents_plugin::AppState& state, std::string_view project_id,
                                                         std::string_view agent_id) {
  std::expected<Placement, std::string> placement = std::unexpected(std::string());
  {
    auto workspace = state.store().workspace.lock();
    placement = placement_of(*workspace, project_id, agent_id);
  }
  if (!placement) return std::unexpected(std::move(placement.error()));
  if (const auto* local = std::get_if<Placement::Local>(&placement->where)) {
    if (local->kind == 0) return LoginTarget{LoginTarget::Local{}};
    if (local->kind == 1) {
      const auto dir = gui::bare_config_dir(state.dirs());
      if (!dir) return std::unexpected(std::string("bare config dir unavailable"));
      return LoginTarget{LoginTarget::Local{dir->string()}};
    }
    return std::unexpected(std::string("wslMissing"));
  }
  const auto& remote = std::get<Placement::Remote>(placement->where);
  auto socket = transport::control_socket_path_ensured(remote.alias);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return LoginTarget{transport::Transport::ssh(remote.alias, std::move(*socket))};
}

bool is_current(agents_plugin::AppState& state, std::string_view key, std::uint64_t generation) {
  return is_current_in(state.claude_logins, key, generation);
}

std::expected<std::string, std::string> begin_for_target(api::App& app, agents_plugin::AppState& state,
                                                         std::string key, LoginTarget target,
                                                         const SignInLimits& limits) {
  auto started = start_parked(state.claude_logins, key, login_command(target), limits.url_wait);
  if (!started) return std::unexpected(std::move(started.error()));
  std::string url = started->url;
  const std::uint64_t generation = started->generation;
  applog::info("claude_login.begin", fmt::format("agent={} generation={} bare={} remote={}", log_text(key), generation,
                                                 target.bare(), target.remote()));
  spawn_login_watcher(app, state, std::move(key), generation, std::move(target), std::move(*started), limits);
  return url;
}

void spawn_login_watcher(api::App& app, agents_plugin::AppState& state, std::string key, std::uint64_t generation,
                         LoginTarget target, StartedLogin started, const SignInLimits& limits) {
  // The output watch reads the live output only (what the address search
  // read is not scanned again).
  auto output = std::make_shared<LoginOutput>(std::move(*started.output));
  started.output.reset();
  output->drop_replay();
  auto codes_sent = started.codes_sent ? started.codes_sent : std::make_shared<std::atomic<std::uint64_t>>(0);
  state.own_thread(std::jthread([&app, &state, key, generation, output, codes_sent,
                                 answer_wait = limits.watch.answer_wait](std::stop_token) {
    si_output_watch(app, state, key, generation, *output, *codes_sent, answer_wait);
  }));
  state.own_thread(std::jthread([&app, &state, key = std::move(key), generation, target = std::move(target),
                                 started = std::move(started), limits](std::stop_token stop) {
    si_watch(app, state, key, generation, target, started, limits, stop);
  }));
}

}  // namespace claude_login

namespace gui {

namespace {

namespace asio = boost::asio;

std::string si_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  json::StringSink sink(out);
  json::Writer w(sink);
  w.string(text);
  return out;
}

asio::awaitable<void> si_claude_login_begin(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto args = command_text_args("claude_login_begin", invocation, {"projectId", "agentId"});
  if (!args) co_return;
  auto job = [&app, state, project_id = (*args)[0], agent_id = (*args)[1]]() -> Answer {
    auto target = claude_login::login_target_for(*state, project_id, agent_id);
    if (!target) return Answer::error(std::move(target.error()));
    auto url = claude_login::begin_for_target(app, *state, agent_id, std::move(*target));
    if (!url) return Answer::error(std::move(url.error()));
    return Answer::json(si_json_string(*url));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> si_claude_login_submit(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto args = command_text_args("claude_login_submit", invocation, {"agentId", "code"});
  if (!args) co_return;
  auto job = [state, agent_id = (*args)[0], code = (*args)[1]]() -> Answer {
    auto sent = claude_login::submit_in(state->claude_logins, agent_id, code);
    return sent ? Answer::null() : Answer::error(std::move(sent.error()));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> si_claude_login_cancel(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto args = command_text_args("claude_login_cancel", invocation, {"agentId"});
  if (!args) co_return;
  auto job = [state, agent_id = (*args)[0]]() -> Answer {
    if (claude_login::cancel_in(state->claude_logins, agent_id)) {
      applog::info("claude_login.cancel", "agent=" + claude_login::log_text(agent_id));
    }
    return Answer::null();
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

const CommandRow kClaudeSignInRows[] = {
    {"claude_login_begin", ArmKind::async, nullptr, &si_claude_login_begin},
    {"claude_login_submit", ArmKind::async, nullptr, &si_claude_login_submit},
    {"claude_login_cancel", ArmKind::async, nullptr, &si_claude_login_cancel},
};

}  // namespace

std::span<const CommandRow> claude_sign_in_rows() { return kClaudeSignInRows; }

}  // namespace gui
