/*
 * Answers the page's provider commands by turning each into a job off the calling coroutine. Every
 * handler starts with pc_start, which yields the app state and a known provider or has already
 * answered, so a handler that gets nothing just returns. The work goes through pc_blocking, and
 * the Answer it gives is delivered to the invocation's resolver; provider_install runs two such
 * jobs and emits setup events around the first. Sign-ins outlast the command that began them, so a
 * later submit or cancel finds one again by the provider's key in a session map of AppState.
 */
#include "agents-plugin/page_commands/sign_ins/provider_commands/commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/sign_ins/claude_sign_in/sign_in.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/blocking_answer.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/events.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/page_commands/sign_ins/provider_sign_in/sign_in.hpp"
#include "agents-plugin/providers/codex/codex_login/login.hpp"
#include "agents-plugin/providers/muse/muse_login/park.hpp"
#include "agents-plugin/providers/claude/claude_login/session.hpp"
#include "agents-plugin/providers/claude/claude_login/status.hpp"
#include "agents-plugin/providers/harnesses/provider_setup/install.hpp"
#include "json/writer.hpp"
#include "runtime/blocking.hpp"

namespace provider_setup {

std::string provider_key(Kind kind) { return "provider:" + std::string(name_of(kind)); }

// Failure to emit is logged and swallowed, so an install goes on even when the page cannot be told
// about it. The tests compare whole payload strings, so the order of the keys written here
// matters.
void emit_install(api::App& app, Kind kind, std::string_view state, std::optional<std::string_view> error) {
  auto emitted = gui::emit_written(app, "agents:provider-setup", [&](gui::PayloadWriter& w) {
    w.begin_object();
    w.key("provider");
    w.string(name_of(kind));
    w.key("step");
    w.string("install");
    w.key("state");
    w.string(state);
    // Without an error the key is left out altogether, not written as null.
    if (error) {
      w.key("error");
      w.string(*error);
    }
    w.end_object();
  });
  if (!emitted) {
    applog::warn("provider.emit_failed",
                 fmt::format("provider={} err={}", name_of(kind), claude_login::log_text(emitted.error())));
  }
}

std::expected<std::string, std::string> begin_codex_in(api::App& app, agents_plugin::AppState& state,
                                                       const muse_login::LogSink& sink) {
  return codex_login::begin_in(app, state, provider_key(Kind::codex),
                               muse_login::SignInTarget{muse_login::SignInTarget::Local{}}, std::nullopt, sink);
}

std::expected<claude_login::StartedLogin, std::string> begin_muse_in(claude_login::SessionMap& map,
                                                                     spawn_gate::Command command,
                                                                     const muse_login::LogSink& sink) {
  auto started = muse_login::start_and_park(map, provider_key(Kind::muse), std::move(command), 20, 0);
  // Only a successful start is announced; a failed one goes back untouched for the caller to log.
  if (started) {
    sink(fmt::format("[vantory] INFO provider.login_begin provider=muse generation={}", started->generation));
  }
  return started;
}

}  // namespace provider_setup

namespace gui {

namespace {

namespace asio = boost::asio;
using provider_setup::Kind;

std::string pc_json_string(std::string_view text) {
  std::string out;
  // Leaves room for the two quotes and six more characters of escapes; a text that needs more
  // simply makes the string grow.
  out.reserve(text.size() + 8);
  json::StringSink sink(out);
  json::Writer w(sink);
  w.string(text);
  return out;
}

// A provider command's beginning: the state, then `provider` (and any
// further text arguments) read and named; none after answering.
struct Call {
  // Shared ownership, so that a job which copies this pointer keeps the state alive while it runs.
  std::shared_ptr<agents_plugin::AppState> state;
  Kind kind = Kind::claude;
  std::string code;  // provider_login_submit's
};

// Nothing returned means the resolver has its answer already, and the caller must not answer
// again. `command` must be the command's public name, because it appears in the text of argument
// errors.
std::optional<Call> pc_start(api::App& app, api::Invocation& invocation, std::string_view command,
                             bool with_code = false) {
  Call call;
  call.state = command_state(app, invocation);
  if (!call.state) return std::nullopt;
  // Every argument is read before the provider is looked up, so a submit with both an unknown
  // provider and no code gets the argument error, not "unknownProvider".
  auto texts = with_code ? command_text_args(command, invocation, {"provider", "code"})
                         : command_text_args(command, invocation, {"provider"});
  if (!texts) return std::nullopt;
  // Index 1 exists only when "code" was asked for; the texts come in the order of the names listed
  // above.
  if (with_code) call.code = std::move((*texts)[1]);
  const auto kind = provider_setup::kind_named((*texts)[0]);
  if (!kind) {
    invocation.resolver.error("unknownProvider");
    return std::nullopt;
  }
  call.kind = *kind;
  return call;
}

// A blocking step's answer, or "provider task failed: <what>" when it threw.
template <class Job>
asio::awaitable<Answer> pc_blocking(Job job) {
  return gui::blocking_answer(
      std::move(job), [](std::string_view what) { return fmt::format("provider task failed: {}", what); }, "unknown");
}

// Reading the status is slow work, so call this from inside a blocking job and not straight from a
// coroutine.
Answer pc_status_answer(Kind kind) {
  return Answer::json(provider_setup::provider_status_to_json(provider_setup::read_status(kind)));
}

// The reference points into `state`, so the caller has to hold the state for as long as it uses
// the map. Cancel depends on this choice: the same key looked up in another provider's map would
// find nothing.
claude_login::SessionMap& pc_map(agents_plugin::AppState& state, Kind kind) {
  switch (kind) {
    case Kind::codex:
      return state.codex_logins;
    case Kind::muse:
      return state.muse_logins;
    case Kind::claude:
      break;
  }
  return state.claude_logins;
}

asio::awaitable<void> pc_provider_status(api::App& app, api::Invocation& invocation) {
  auto call = pc_start(app, invocation, "provider_status");
  if (!call) co_return;
  auto job = [kind = call->kind] { return pc_status_answer(kind); };
  Answer answer = co_await pc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> pc_provider_install(api::App& app, api::Invocation& invocation) {
  auto call = pc_start(app, invocation, "provider_install");
  if (!call) co_return;
  const Kind kind = call->kind;
  // Sent before the job is queued, so the page sees "running" ahead of "done" or "failed".
  provider_setup::emit_install(app, kind, "running", std::nullopt);
  auto install = [kind]() -> Answer {
    auto installed = provider_setup::install_blocking(kind, provider_setup::InstallEnv{});
    return installed ? Answer::null() : Answer::error(std::move(installed.error()));
  };
  Answer installed = co_await pc_blocking(std::move(install));
  // The same text goes out twice, as the event's error and as the command's answer. The event
  // comes first because deliver consumes the Answer that text() reads from. No status is read on
  // this path.
  if (installed.is_error()) {
    provider_setup::emit_install(app, kind, "failed", installed.text());
    std::move(installed).deliver(invocation.resolver);
    co_return;
  }
  provider_setup::emit_install(app, kind, "done", std::nullopt);
  // A second job reads the status afresh, so the answer reflects what the install left behind.
  auto job = [kind] { return pc_status_answer(kind); };
  Answer answer = co_await pc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> pc_provider_sign_out(api::App& app, api::Invocation& invocation) {
  auto call = pc_start(app, invocation, "provider_sign_out");
  if (!call) co_return;
  auto job = [kind = call->kind] {
    // Starts out as success; each provider's case overwrites it.
    std::expected<void, std::string> out;
    switch (kind) {
      case Kind::claude:
        out = claude_login::sign_out_local_default();
        break;
      case Kind::codex:
        out = codex_login::sign_out_local();
        break;
      case Kind::muse:
        out = muse_login::sign_out_local();
        break;
    }
    const std::string_view name = provider_setup::name_of(kind);
    if (out) {
      applog::info("provider.sign_out", fmt::format("provider={}", name));
    } else {
      applog::warn("provider.sign_out_failed", fmt::format("provider={} {}", name, out.error()));
    }
    // A failed logout shows only in the log. The page gets the status read afterwards, which tells
    // whether the provider is still signed in.
    return pc_status_answer(kind);
  };
  Answer answer = co_await pc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// Claude Code's sign-in here under the provider's key: its address, or
// "providerLoginFailed".
Answer pc_begin_claude(api::App& app, agents_plugin::AppState& state) {
  auto url = claude_login::begin_for_target(app, state, provider_setup::provider_key(Kind::claude),
                                            claude_login::LoginTarget{claude_login::LoginTarget::Local{}});
  // Whatever the cause, the page gets one fixed code and the log one fixed reason.
  if (!url) {
    applog::warn("provider.login_failed", "provider=claude reason=noUrl");
    return Answer::error("providerLoginFailed");
  }
  applog::info("provider.login_begin", "provider=claude");
  return Answer::json(pc_json_string(*url));
}

Answer pc_begin_codex(api::App& app, agents_plugin::AppState& state) {
  auto url = provider_setup::begin_codex_in(app, state, &muse_login::stderr_sink);
  // The flow's own error text is dropped here in favour of the same fixed code that Claude's
  // sign-in uses.
  if (!url) {
    applog::warn("provider.login_failed", "provider=codex reason=noUrl");
    return Answer::error("providerLoginFailed");
  }
  return Answer::json(pc_json_string(*url));
}

Answer pc_begin_muse(api::App& app, agents_plugin::AppState& state) {
  // One target serves both the login command and the watch below, so the two cannot disagree about
  // where the sign-in runs.
  const muse_login::SignInTarget here{muse_login::SignInTarget::Local{}};
  auto started =
      provider_setup::begin_muse_in(state.muse_logins, muse_login::login_command_for(here), &muse_login::stderr_sink);
  if (!started) {
    applog::warn("provider.login_failed", "provider=muse reason=noUrl");
    return Answer::error("providerLoginFailed");
  }
  // Takes over the started login; `started` must not be used after this.
  auto url = muse_login::watch_parked(app, state, provider_setup::provider_key(Kind::muse), here, std::move(*started));
  // Unlike a failed start, an error from the watch reaches the page in its own words and is not
  // logged here.
  if (!url) return Answer::error(std::move(url.error()));
  return Answer::json(pc_json_string(*url));
}

asio::awaitable<void> pc_provider_login_begin(api::App& app, api::Invocation& invocation) {
  auto call = pc_start(app, invocation, "provider_login_begin");
  if (!call) co_return;
  // The state is captured as a shared pointer, but `app` only by reference, so the application has
  // to outlive the job.
  auto job = [&app, state = call->state, kind = call->kind]() -> Answer {
    switch (kind) {
      case Kind::codex:
        return pc_begin_codex(app, *state);
      case Kind::muse:
        return pc_begin_muse(app, *state);
      case Kind::claude:
        break;
    }
    return pc_begin_claude(app, *state);
  };
  Answer answer = co_await pc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> pc_provider_login_cancel(api::App& app, api::Invocation& invocation) {
  auto call = pc_start(app, invocation, "provider_login_cancel");
  if (!call) co_return;
  auto job = [state = call->state, kind = call->kind]() -> Answer {
    // Cancelling when nothing is in progress is no error: the answer is null either way, and only
    // a sign-in that was really ended leaves a log line.
    if (claude_login::cancel_in(pc_map(*state, kind), provider_setup::provider_key(kind))) {
      applog::info("provider.login_cancel", fmt::format("provider={}", provider_setup::name_of(kind)));
    }
    return Answer::null();
  };
  Answer answer = co_await pc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> pc_provider_login_submit(api::App& app, api::Invocation& invocation) {
  auto call = pc_start(app, invocation, "provider_login_submit", true);
  if (!call) co_return;
  // Checked after the arguments, so a codex or muse call must still carry a code to get as far as
  // "notApplicable".
  if (call->kind != Kind::claude) {
    invocation.resolver.error("notApplicable");
    co_return;
  }
  auto job = [state = call->state, code = std::move(call->code)]() -> Answer {
    auto sent = claude_login::submit_in(state->claude_logins, provider_setup::provider_key(Kind::claude), code);
    // Null means that the code was handed over, not that it was accepted; the verdict follows
    // later as a "claude:login" event.
    return sent ? Answer::null() : Answer::error(std::move(sent.error()));
  };
  Answer answer = co_await pc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// Each name must match the one its handler passes to pc_start, or argument errors would name the
// wrong command.
const CommandRow kProviderRows[] = {
    {"provider_status", ArmKind::async, nullptr, &pc_provider_status},
    {"provider_install", ArmKind::async, nullptr, &pc_provider_install},
    {"provider_sign_out", ArmKind::async, nullptr, &pc_provider_sign_out},
    {"provider_login_begin", ArmKind::async, nullptr, &pc_provider_login_begin},
    {"provider_login_cancel", ArmKind::async, nullptr, &pc_provider_login_cancel},
    {"provider_login_submit", ArmKind::async, nullptr, &pc_provider_login_submit},
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const CommandRow> provider_rows() { return kProviderRows; }

}  // namespace gui
