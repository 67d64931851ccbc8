/*
 * Runs the Codex and Muse sign-ins behind the page's commands. A begin command turns the agent's
 * placement into a target, starts the login program, parks it in the provider's session map under
 * the agent id and answers the sign-in address. Two threads carry on after that answer: one feeds
 * the program's output to a prompt reader, the other waits for the end, verifies the credential
 * and tells the page. Threads and cancels meet in the session map, where key and generation tell
 * whether a sign-in is still the current one. Both providers share the watcher, the thread start
 * and the cancel; what differs is handed over in a small record.
 */
#include "agents-plugin/page_commands/sign_ins/provider_sign_in/sign_in.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/hosts/host_sign_ins/host_sign_ins.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/providers/codex/codex_login/code.hpp"
#include "agents-plugin/providers/codex/codex_login/login.hpp"
#include "agents-plugin/providers/muse/muse_login/park.hpp"
#include "agents-plugin/providers/muse/muse_login/prompt.hpp"
#include "json/writer.hpp"
#include "runtime/blocking.hpp"

namespace {

using claude_login::log_text;
using claude_login::StartedLogin;

// For key "c1" and true this gives {"agentId":"c1","authed":true}. The tests compare the exact
// text, so the order of the keys counts.
std::string ps_settled_payload(std::string_view key, bool authed) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("agentId");
  w.string(key);
  w.key("authed");
  w.boolean(authed);
  w.end_object();
  return out;
}

// What differs between the Codex and the Muse watcher.
struct Provider {
  std::string_view name;  // "codex", "muse": the log lines' prefix and the event's name
  claude_login::SessionMap& map;
  // Asked on the watcher's thread whether the target now holds a credential.
  std::function<bool()> verify;
  // Empty for Codex and for a Muse sign-in on this computer, so it must be tested before the call:
  // calling an empty std::function throws.
  std::function<void()> on_signed_in;  // the extra step after a sign-in
};

void ps_emit_settled(api::App& app, const Provider& p, std::string_view key, bool authed) {
  // With the name "muse" the event is "muse:login". A failed emit ends in a warning, because the
  // watcher has no caller to report to.
  auto emitted = claude_login::emit_to_page(app, fmt::format("{}:login", p.name), ps_settled_payload(key, authed));
  if (!emitted) {
    applog::warn(fmt::format("{}_login.emit_failed", p.name),
                 fmt::format("agent={} err={}", log_text(key), log_text(emitted.error())));
  }
}

// The failure reason of a Codex sign-in that did not sign in: "noCredential"
// when its program exited 0, else "exited".
std::string_view ps_codex_reason(const StartedLogin& started, bool timed_out) {
  // The time limit comes first: a program ended by it counts as "exited", whatever status it left.
  if (timed_out) return "exited";
  const auto status = started.child.try_wait();  // ended: the watcher saw it end
  // The first test covers a failed query, the second a child without a status yet; both give
  // "exited", as does a code other than 0.
  return status && *status && (*status)->code() == 0 ? "noCredential" : "exited";
}

// The watcher: waits for the program, verifies, settles the map and tells
// the page; a replaced or cancelled sign-in that did not sign in ends
// silently.
void ps_watch(api::App& app, const Provider& p, const std::string& key, const StartedLogin& started,
              const claude_login::WatchLimits& limits, std::stop_token stop) {
  const claude_login::Watched watched =
      claude_login::wait_and_verify(started.child, started.killer, p.verify, limits, stop);
  // Leaves before the map is touched, so the state's end produces neither a log line nor an event.
  if (watched.stopped) return;  // the application is ending
  // Read before settling, because settling takes the session out of the map and the question would
  // then be answered with no. The generation goes to settle_in as well, since a newer begin can
  // replace the session between the two calls.
  const bool current = claude_login::is_current_in(p.map, key, started.generation);
  if (current) (void)claude_login::settle_in(p.map, key, started.generation);
  if (!watched.authed) {
    // Reached without a credential, so a replaced or cancelled sign-in has nothing to tell. One
    // that did sign in passes this by and is reported even when no longer current.
    if (!current) return;
    // Muse has a single reason: a time limit or a failing exit is "noCredential" there too.
    const std::string_view reason = p.name == "codex" ? ps_codex_reason(started, watched.timed_out) : "noCredential";
    applog::warn(fmt::format("{}_login.failed", p.name), fmt::format("agent={} reason={}", log_text(key), reason));
    ps_emit_settled(app, p, key, false);
    return;
  }
  applog::info(fmt::format("{}_login.verified", p.name), "agent=" + log_text(key));
  // Runs before the event, so the host is already marked when the page hears of the sign-in.
  if (p.on_signed_in) p.on_signed_in();
  ps_emit_settled(app, p, key, true);
}

// Reads the output to its end through `on_chunk`.
void ps_read_output(claude_login::LoginOutput& output, const std::function<void(std::string_view)>& on_chunk) {
  // The buffer is reused for each read, so the view given to `on_chunk` holds for that call only.
  // A prompt may be cut across two chunks, which is why the callers keep one reader object for the
  // whole sign-in.
  char chunk[4096];
  for (;;) {
    auto n = output.read(chunk, sizeof chunk);
    // A read error and the end of the output are treated alike: both end the reader quietly, and
    // the outcome is left to the watcher.
    if (!n || *n == 0) return;
    on_chunk(std::string_view(chunk, *n));
  }
}

// Starts the prompt reader over the started sign-in's output, then the
// watcher; both are threads the state owns.
template <class OnChunk, class Watch>
void ps_spawn(agents_plugin::AppState& state, std::shared_ptr<claude_login::LoginOutput> output, OnChunk on_chunk,
              Watch watch) {
  // This thread ignores its stop token and ends when the output does. It therefore depends on the
  // watcher, or a cancel, ending the program.
  state.own_thread(std::jthread([output = std::move(output), on_chunk = std::move(on_chunk)](std::stop_token) {
    ps_read_output(*output, on_chunk);
  }));
  state.own_thread(std::jthread([watch = std::move(watch)](std::stop_token stop) mutable { watch(std::move(stop)); }));
}

// A begin command answers with JSON, so the bare address must become a quoted, escaped JSON
// string.
std::string ps_json_string(std::string_view text) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.string(text);
  return out;
}

}  // namespace

namespace muse_login {

std::expected<SignInTarget, std::string> target_for(agents_plugin::AppState& state, std::string_view project_id,
                                                    std::string_view agent_id) {
  std::string host_id;
  std::string alias;
  {
    // The id and alias are copied out inside this block; `agent` points into the workspace and is
    // valid only while the lock is held.
    auto workspace = state.store().workspace.lock();
    const workspace::Agent* agent = nullptr;
    for (const workspace::Project& project : workspace->projects) {
      if (project.id != project_id) continue;
      for (const workspace::Agent& a : project.agents) {
        if (a.id == agent_id) agent = &a;
      }
    }
    if (agent == nullptr) return std::unexpected(std::string("agent not found"));
    // An agent without a host id runs here, so no host or control socket is needed.
    if (!agent->host_id) return SignInTarget{SignInTarget::Local{}};
    for (const workspace::Host& host : workspace->hosts) {
      if (host.id == *agent->host_id) {
        host_id = host.id;
        alias = host.alias;
      }
    }
    // `host_id` is filled by a match alone, so empty doubles as the mark for "no such host".
    if (host_id.empty()) return std::unexpected(std::string("host not found for remote agent"));
  }
  auto socket = transport::control_socket_path_ensured(alias);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return SignInTarget{SignInTarget::Remote{std::move(host_id), transport::Transport::ssh(alias, std::move(*socket))}};
}

bool is_current(agents_plugin::AppState& state, std::string_view key, std::uint64_t generation) {
  return claude_login::is_current_in(state.muse_logins, key, generation);
}

std::expected<std::string, std::string> begin_in(api::App& app, agents_plugin::AppState& state, std::string key,
                                                 SignInTarget target, const SignInLimits& limits) {
  // The wait is split into whole seconds and the remaining nanoseconds: 1.5 s becomes 1 and
  // 500000000, 500 ms becomes 0 and 500000000. The cast cuts toward zero, so the rest stays below
  // one second and fits 32 bits. A negative wait would wrap in the unsigned casts.
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(limits.url_wait);
  auto started = start_and_park(state.muse_logins, key, login_command_for(target),
                                static_cast<std::uint64_t>(wait.count()),
                                static_cast<std::uint32_t>((limits.url_wait - wait).count()));
  if (!started) {
    applog::warn("muse_login.failed", fmt::format("agent={} reason=noUrl", log_text(key)));
    return std::unexpected(std::move(started.error()));
  }
  if (const auto* remote = std::get_if<SignInTarget::Remote>(&target.where)) {
    applog::info("host.muse_login.begin", "host_id=" + log_text(remote->host_id));
  }
  // Generation, remote and place are copied now because the next call moves both `target` and
  // `started` away, and the log line below still needs them.
  const std::uint64_t generation = started->generation;
  const bool remote = target.remote();
  const std::string place(target.place());
  auto url = watch_parked(app, state, key, std::move(target), std::move(*started), limits);
  if (!url) return url;
  // Logged once the threads are running, so the reader's prompt line can appear in the log before
  // this one.
  applog::info("muse_login.begin",
               fmt::format("agent={} generation={} remote={} place={}", log_text(key), generation, remote, place));
  return url;
}

std::expected<std::string, std::string> watch_parked(api::App& app, agents_plugin::AppState& state, std::string key,
                                                     SignInTarget target, StartedLogin started,
                                                     const SignInLimits& limits) {
  if (!started.output) return std::unexpected(std::string("could not start the Muse sign-in"));
  std::string url = started.url;
  auto output = std::make_shared<claude_login::LoginOutput>(std::move(*started.output));
  // Moving the value out leaves the optional engaged; the reset keeps the watcher's copy of
  // `started` from carrying an emptied output.
  started.output.reset();
  const std::uint64_t generation = started.generation;
  // Shared because `on_chunk` is copied into a std::function: every copy must feed the same
  // reader, or its progress through the output would be lost.
  auto reader = std::make_shared<PromptReader>();
  // Copies `key`, so it must be built before the watcher's closure moves `key` away. `app` and
  // `state` are held by reference and must outlive the thread.
  auto on_chunk = [&app, &state, key, generation, reader](std::string_view chunk) {
    const std::optional<PromptState> prompt = reader->feed(chunk);
    // Drops what a replaced or cancelled program still printed. The generation is passed on to the
    // emit too, as a replacement can come right after this check.
    if (!prompt || !is_current(state, key, generation)) return;
    const bool awaiting = prompt->kind == PromptState::Kind::awaiting;
    applog::info(awaiting ? "muse_login.awaiting_code" : "muse_login.device_code", "agent=" + log_text(key));
    // Left without a confirm code, the page gets needsCode true and confirmCode null, and asks for
    // a code to paste. With "WXYZ-2345" it gets needsCode false and that code to show.
    claude_login::MusePrompt shown;
    if (!awaiting) shown.confirm_code = prompt->code;
    (void)claude_login::emit_prompt(app, state.muse_logins, key, generation, shown);
  };
  // Takes `limits` by value: the caller's reference may be to a default argument that is gone
  // before the thread ends.
  auto watch = [&app, &state, key = std::move(key), target = std::move(target), started = std::move(started),
                limits](std::stop_token stop) {
    // Built inside the thread so that `verify` refers to the closure's own `target`, which lives
    // until the watcher returns; the outer one has been moved from.
    Provider p{"muse", state.muse_logins, [&target] { return authed_on(target); }, {}};
    if (const auto* remote = std::get_if<SignInTarget::Remote>(&target.where)) {
      // `remote` is a pointer into that same `target`, so the hook must not outlive this closure.
      p.on_signed_in = [&state, remote] { host::mark_muse_authed(state, remote->host_id); };
    }
    ps_watch(app, p, key, started, limits.watch, std::move(stop));
  };
  ps_spawn(state, std::move(output), std::move(on_chunk), std::move(watch));
  return url;
}

}  // namespace muse_login

namespace codex_login {

std::expected<AgentTarget, std::string> target_for(agents_plugin::AppState& state, std::string_view project_id,
                                                   std::string_view agent_id) {
  auto target = muse_login::target_for(state, project_id, agent_id);
  if (!target) return std::unexpected(std::move(target.error()));
  bool bare_codex = false;
  {
    // The first lookup returns no agent, so the workspace is locked again to read its kind and
    // bareness. An agent removed in between leaves `bare_codex` false.
    auto workspace = state.store().workspace.lock();
    for (const workspace::Project& project : workspace->projects) {
      if (project.id != project_id) continue;
      for (const workspace::Agent& a : project.agents) {
        if (a.id == agent_id) bare_codex = a.bare && a.kind == workspace::AgentKind::codex;
      }
    }
  }
  AgentTarget out{std::move(*target), std::nullopt};
  // Without a home of its own the agent signs in to the default Codex home.
  if (!bare_codex) return out;
  const auto dir = gui::bare_codex_dir(state.dirs());
  if (!dir) return std::unexpected(std::string("bare config dir unavailable"));
  out.codex_home = dir->string();
  return out;
}

bool is_current(agents_plugin::AppState& state, std::string_view key, std::uint64_t generation) {
  return claude_login::is_current_in(state.codex_logins, key, generation);
}

std::expected<std::string, std::string> begin_in(api::App& app, agents_plugin::AppState& state, std::string key,
                                                 SignInTarget target, std::optional<std::string> codex_home,
                                                 const muse_login::LogSink& sink, const SignInLimits& limits) {
  // Shared by both failure exits, so a start without an address and one without output log the
  // same line.
  const auto failed = [&key] { applog::warn("codex_login.failed", fmt::format("agent={} reason=noUrl", log_text(key))); };
  // Split as for Muse: 2.25 s becomes 2 and 250000000.
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(limits.url_wait);
  auto started = muse_login::start_and_park(state.codex_logins, key, login_command(target, codex_home),
                                            static_cast<std::uint64_t>(wait.count()),
                                            static_cast<std::uint32_t>((limits.url_wait - wait).count()));
  if (!started) {
    failed();
    return std::unexpected(std::move(started.error()));
  }
  applog::info("codex_login.place", fmt::format("agent={} place={}", log_text(key), target.place()));
  if (!started->output) {
    failed();
    return std::unexpected(std::string("could not start the Codex sign-in"));
  }
  // Address, generation and remote are copied before `started` and `target` move into the watcher;
  // the address is needed by the prompts and by the answer.
  std::string url = started->url;
  const std::uint64_t generation = started->generation;
  const bool remote = target.remote();
  auto output = std::make_shared<claude_login::LoginOutput>(std::move(*started->output));
  started->output.reset();
  auto reader = std::make_shared<CodeReader>();
  // A Codex prompt carries the address beside the code, unlike a Muse one, hence the captured
  // `url`.
  auto on_chunk = [&app, &state, key, generation, url, reader](std::string_view chunk) {
    const std::optional<std::string> code = reader->feed(chunk);
    if (!code || !is_current(state, key, generation)) return;
    // The code itself stays out of the log; a test checks this.
    applog::info("codex_login.device_code", "agent=" + log_text(key));
    (void)claude_login::emit_prompt(app, state.codex_logins, key, generation, claude_login::CodexPrompt{url, *code});
  };
  // `key` is copied here, not moved, because the begin line below still uses it.
  auto watch = [&app, &state, key, target = std::move(target), codex_home = std::move(codex_home),
                started = std::move(*started), limits](std::stop_token stop) {
    // Verification uses the same `codex_home` as the login command, so a bare agent is not judged
    // by the user's own Codex sign-in. The last field is empty: Codex marks no host.
    const Provider p{"codex", state.codex_logins, [&] { return authed_on(target, codex_home); }, {}};
    ps_watch(app, p, key, started, limits.watch, std::move(stop));
  };
  ps_spawn(state, std::move(output), std::move(on_chunk), std::move(watch));
  sink(fmt::format("[vantory] INFO codex_login.begin agent={} generation={} remote={}", log_text(key), generation,
                   remote));
  return url;
}

}  // namespace codex_login

namespace gui {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> ps_codex_login_begin(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  // A missing state or argument ends the command here; for a missing agentId the page gets an
  // "invalid args" error.
  if (!state) co_return;
  auto args = command_text_args("codex_login_begin", invocation, {"projectId", "agentId"});
  if (!args) co_return;
  // Starting a login can wait as long as `url_wait` for the address, so the work is packed into a
  // job for a blocking thread instead of holding up the coroutine. It takes the arguments by move
  // and a copy of `state`.
  auto job = [&app, state, args = std::move(*args)]() -> Answer {
    auto target = codex_login::target_for(*state, args[0], args[1]);
    if (!target) return Answer::error(std::move(target.error()));
    // `args` follows the order of the requested names, so args[1] is the agent id; it becomes the
    // session key that cancel later looks up.
    auto url = codex_login::begin_in(app, *state, args[1], std::move(target->target), std::move(target->codex_home),
                                     &muse_login::stderr_sink);
    if (!url) return Answer::error(std::move(url.error()));
    return Answer::json(ps_json_string(*url));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// The cancel of either provider's sign-in.
asio::awaitable<void> ps_cancel(api::App& app, api::Invocation& invocation, std::string_view command,
                                claude_login::SessionMap agents_plugin::AppState::*map) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto args = command_text_args(command, invocation, {"agentId"});
  if (!args) co_return;
  auto job = [state, map, args = std::move(*args)]() -> Answer {
    // The member pointer picks the provider's map, which lets one body serve both cancel commands.
    claude_login::SessionMap& sessions = (*state).*map;
    // With nothing to cancel there is no log line, yet the answer is still null, so the page may
    // cancel twice.
    if (claude_login::cancel_in(sessions, args[0])) {
      applog::info(sessions.provider + "_login.cancel", "agent=" + log_text(args[0]));
    }
    return Answer::null();
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> ps_codex_login_cancel(api::App& app, api::Invocation& invocation) {
  co_await ps_cancel(app, invocation, "codex_login_cancel", &agents_plugin::AppState::codex_logins);
}

asio::awaitable<void> ps_muse_login_cancel(api::App& app, api::Invocation& invocation) {
  co_await ps_cancel(app, invocation, "muse_login_cancel", &agents_plugin::AppState::muse_logins);
}

asio::awaitable<void> ps_muse_login_begin(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto args = command_text_args("muse_login_begin", invocation, {"projectId", "agentId"});
  if (!args) co_return;
  auto job = [&app, state, args = std::move(*args)]() -> Answer {
    auto target = muse_login::target_for(*state, args[0], args[1]);
    if (!target) return Answer::error(std::move(target.error()));
    // Uses the default limits. The answer is the address alone; prompts and the result follow as
    // events.
    auto url = muse_login::begin_in(app, *state, args[1], std::move(*target));
    if (!url) return Answer::error(std::move(url.error()));
    return Answer::json(ps_json_string(*url));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> ps_muse_login_submit(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto args = command_text_args("muse_login_submit", invocation, {"agentId", "code"});
  if (!args) co_return;
  auto job = [state, args = std::move(*args)]() -> Answer {
    // A null answer means the code was sent, not that it was accepted: a wrong code also gets
    // null, and the result comes later as "muse:login". Without a sign-in under this agent id the
    // page gets an error.
    auto sent = muse_login::submit_in(state->muse_logins, args[0], args[1], &muse_login::stderr_sink);
    return sent ? Answer::null() : Answer::error(std::move(sent.error()));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// Each name here must equal the one its handler passes on for the argument check.
const CommandRow kCodexSignInRows[] = {
    {"codex_login_begin", ArmKind::async, nullptr, &ps_codex_login_begin},
    {"codex_login_cancel", ArmKind::async, nullptr, &ps_codex_login_cancel},
};

const CommandRow kMuseSignInRows[] = {
    {"muse_login_begin", ArmKind::async, nullptr, &ps_muse_login_begin},
    {"muse_login_submit", ArmKind::async, nullptr, &ps_muse_login_submit},
    {"muse_login_cancel", ArmKind::async, nullptr, &ps_muse_login_cancel},
};

}  // namespace

// The span views an array that lives as long as the program, so callers may keep it; its length
// follows the table.
std::span<const CommandRow> codex_sign_in_rows() { return kCodexSignInRows; }
std::span<const CommandRow> muse_sign_in_rows() { return kMuseSignInRows; }

}  // namespace gui
