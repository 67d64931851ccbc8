// The host sign-in bodies: the link-and-code sign-in in a hidden terminal,
// its checks on the host, and the host's login and connect terminals.
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"
#include "agents-plugin/agents/hosts/host_sign_ins/host_sign_ins.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/host/login_session.hpp"
#include "agents-plugin/hosts_and_terminals/host/login_url.hpp"
#include "agents-plugin/hosts_and_terminals/host/sign_in_probe.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/page_commands/hosts/host_setup/setup.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace host_setup {

namespace {

// Bounds a single remote script, not a whole command. login_submit can spend it up to six times in
// one call, with pauses in between.
constexpr std::chrono::seconds kCheckBudget{60};
constexpr int kReadyChecks = 6;
// Given both when the wait for the link runs out and when the reader thread reports a parse error,
// so the parser's own error text doesn't reach the caller.
constexpr std::string_view kNoLink = "no sign-in URL from the host's Claude";

const char* si_flag(bool b) { return b ? "true" : "false"; }

// The host's SSH transport over its control master.
std::expected<transport::Transport, std::string> si_transport(agents_plugin::AppState& state,
                                                              std::string_view host_id) {
  // The alias has to come first because the control socket path is derived from it. Both strings
  // are moved into the transport only after their last use here.
  auto alias = host_alias(state, host_id);
  if (!alias) return std::unexpected(std::move(alias.error()));
  auto control = transport::control_socket_path_ensured(*alias);
  if (!control) return std::unexpected(std::move(control.error()));
  return transport::Transport::ssh(std::move(*alias), std::move(*control));
}

// Sets `claudeAuthed` on the host (nothing when it is gone) and saves.
std::expected<void, std::string> si_mark_claude_authed(agents_plugin::AppState& state, std::string_view host_id) {
  // The write guard is held from the edit through the save, so the flag and the saved workspace
  // change under one lock. An id that matches no host leaves the workspace as it was, yet the save
  // still runs and the call succeeds.
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return std::unexpected(guard.error().text());
  for (workspace::Host& h : guard->workspace().hosts) {
    if (h.id == host_id) h.claude_authed = true;
  }
  if (auto saved = store::save(*guard); !saved) return std::unexpected(saved.error().text());
  return {};
}

// One check script on the host and its reader's answer.
std::expected<bool, std::string> si_check(const transport::Transport& tr, std::string_view script,
                                          bool (*read)(std::string_view)) {
  // Keeps two outcomes apart: an error means the script could not be run to an answer, while false
  // means it ran and `read` said no. Callers pass on the first as a failure and the second as a
  // normal result.
  auto out = host::run_remote_shell_within(tr, script, kCheckBudget);
  if (!out) return std::unexpected(std::move(out.error()));
  return read(*out);
}

// The host's pending sign-in, taken out of the map (its lock held by the caller).
std::optional<host::HostLoginSession> si_take_locked(host::HostLogins& logins, std::string_view host_id) {
  // The session is moved out before the erase, which destroys the map's element. From then on the
  // caller owns it and must end it or let it go.
  auto it = logins.sessions.find(host_id);
  if (it == logins.sessions.end()) return std::nullopt;
  std::optional<host::HostLoginSession> taken(std::move(it->second));
  logins.sessions.erase(it);
  return taken;
}

// For callers that don't already hold the lock. It is released on return, so killing or waiting on
// the session happens outside it; login_begin uses the locked form because it takes and replaces
// under one lock.
std::optional<host::HostLoginSession> si_take(host::HostLogins& logins, std::string_view host_id) {
  std::lock_guard lock(logins.mutex);
  return si_take_locked(logins, host_id);
}

// A terminal kept in the sessions map under "<kind>:<host id>".
struct TerminalKind {
  // The views own nothing. Both callers below pass string literals, which outlive the call.
  std::string_view key_prefix;  // "host-login:", "host-connect:"
  std::string_view event;       // "login", "connect"
  std::string_view command;     // run by `bash -lc` on the host
};

// Finds or starts the terminal for a host and returns its map key, e.g. "host-login:h1" for host
// "h1". A running terminal is reused as it is, and `rows` and `cols` then have no effect; they
// only size a new one.
std::expected<std::string, std::string> si_terminal(const std::shared_ptr<agents_plugin::AppState>& state,
                                                    std::string_view host_id, std::uint16_t rows,
                                                    std::uint16_t cols, const TerminalKind& kind) {
  auto alias = host_alias(*state, host_id);
  if (!alias) return std::unexpected(std::move(alias.error()));
  auto control = transport::control_socket_path_ensured(*alias);
  if (!control) return std::unexpected(std::move(control.error()));
  const std::string key = std::string(kind.key_prefix) + std::string(host_id);
  const std::string id = enginelog::value(host_id);

  // Held to the end of the function, so a second call for the same key waits and then finds the
  // first call's terminal instead of starting another. The shared pointer is declared before the
  // lock, so the guard outlives its unlocking.
  const std::shared_ptr<thread_gate::Guard> spawn = thread_gate::spawn_guard_for(state->gates, key);
  std::lock_guard spawning(*spawn);
  {
    std::lock_guard lock(state->sessions_mutex);
    if (auto it = state->sessions.find(key); it != state->sessions.end()) {
      // A slot can be empty, hold a null pointer or hold a session that has stopped. Each of these
      // is erased so that a new terminal can take the key.
      if (it->second && *it->second && (*it->second)->running->load()) return key;
      state->sessions.erase(it);
      applog::info(fmt::format("host.{}_pruned_dead", kind.event), "host_id=" + id);
    }
  }
  const transport::Transport tr = transport::Transport::ssh(*alias, *control);
  // Spawned without `sessions_mutex`, so a slow start doesn't hold up work on other sessions.
  auto session = pty::spawn_raw_session(pty_app::session_host(state), key,
                                        tr.interactive_command_builder({"bash", "-lc", std::string(kind.command)}),
                                        rows, cols);
  if (!session) return std::unexpected(std::move(session.error()));
  {
    // The map was unlocked during the spawn, so the key is looked up again. A session already
    // there wins and the new one is retired; an empty or null slot is simply overwritten.
    std::lock_guard lock(state->sessions_mutex);
    if (auto it = state->sessions.find(key); it != state->sessions.end() && it->second && *it->second) {
      applog::warn(fmt::format("host.{}_concurrent", kind.event), fmt::format("host_id={}; dropping extra PTY", id));
      (*session)->retire();
      return key;
    }
    state->sessions[key] = *session;
  }
  applog::info(fmt::format("host.{}_started", kind.event), "host_id=" + id);
  return key;
}

}  // namespace

// Returns a copy of the alias, so the workspace lock ends with this call and isn't held during the
// SSH work that follows in the callers.
std::expected<std::string, std::string> host_alias(agents_plugin::AppState& state, std::string_view host_id) {
  auto ws = state.store().workspace.lock();
  for (const workspace::Host& h : ws->hosts) {
    if (h.id == host_id) return h.alias;
  }
  return std::unexpected(std::string("host not found"));
}

// Runs the login program on a pty, lets a thread read its output until a link is parsed, and
// returns that link. The live session stays in `host_logins` so that login_submit can type the
// code into the same process.
std::expected<std::string, std::string> login_begin(agents_plugin::AppState& state, std::string_view host_id,
                                                    const std::optional<std::string>& kind) {
  // Every other kind, and no kind at all, means the Claude login.
  const bool muse = kind && *kind == "muse";
  auto tr = si_transport(state, host_id);
  if (!tr) return std::unexpected(std::move(tr.error()));
  transport::PtyCommand command =
      tr->interactive_command_builder({"bash", "-lc", muse ? "muse login" : "claude auth login --claudeai"});
  command.env("TERM", "xterm-256color");

  auto pair = kit::pty::Pair::open(kit::pty::Size{40, 120});
  if (!pair) return std::unexpected("open login pty: " + kit::describe(pair.error()));
  auto child = pair->start(std::move(command));
  if (!child) return std::unexpected("start login: " + kit::describe(child.error()));
  // The child has its own copy by now. If this process kept the secondary end open, reads on the
  // pty would not see the end of output when the child exits.
  pair->release_secondary();
  // Needed on every failure between the start and the hand-over to the map, since nothing else
  // would end the child. The wait after the kill reaps it, so no zombie is left.
  const auto end_child = [&] {
    child->killer().kill();
    (void)child->wait();
  };
  auto reader = pair->reader();
  if (!reader) {
    end_child();
    return std::unexpected("clone login reader: " + kit::describe(reader.error()));
  }
  auto writer = pair->writer();
  if (!writer) {
    end_child();
    return std::unexpected("take login writer: " + kit::describe(writer.error()));
  }

  // Shared with the thread because a timeout returns while the thread may still be reading. Its
  // later set_value then lands in a promise that still exists, and dropping the future doesn't
  // block.
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto link = promise->get_future();
  std::thread([promise, reader = std::move(*reader)]() mutable {
    auto found = host::parse_login_url(std::move(reader));
    if (found) {
      promise->set_value(std::move(found->url));
    } else {
      promise->set_value(std::unexpected(std::move(found.error())));
    }
  }).detach();

  const Factory f = factory();
  if (link.wait_for(f.link_wait) != std::future_status::ready) {
    end_child();
    return std::unexpected(std::string(kNoLink));
  }
  auto url = link.get();
  if (!url) {
    end_child();
    return std::unexpected(std::string(kNoLink));
  }

  {
    // A host has at most one pending sign-in, whichever kind it is. The old one must be taken out
    // first, as emplace doesn't replace an existing key. This runs only once a new link is in
    // hand, so a failed attempt leaves the earlier sign-in pending.
    std::lock_guard lock(state.host_logins.mutex);
    if (auto old = si_take_locked(state.host_logins, host_id)) host::kill_login(std::move(*old));
    state.host_logins.sessions.emplace(std::string(host_id), host::HostLoginSession{std::move(*pair), std::move(*writer), *child});
  }
  const std::string id = enginelog::value(host_id);
  applog::info(muse ? "host.muse_login.begin" : "host.login_begin", "host_id=" + id);
  return std::move(*url);
}

// Types the trimmed code and a carriage return into the pending login, so " abc " is sent as
// "abc\r", then asks the host whether Claude is ready. That check decides the result, not the
// write or the program's exit. The session is taken at the start, so another submit needs a new
// login_begin.
std::expected<bool, std::string> login_submit(agents_plugin::AppState& state, std::string_view host_id,
                                              std::string_view code) {
  std::optional<host::HostLoginSession> session = si_take(state.host_logins, host_id);
  if (!session) return std::unexpected(std::string("no login in progress for this host"));
  const std::string id = enginelog::value(host_id);
  const Factory f = factory();

  (void)session->writer.write_all(std::string(kit::trim_white_space(code)) + "\r");
  // The output is read and thrown away because a program that fills the pty's buffer would block
  // on its next write and never exit.
  if (auto drain = session->master.reader()) {
    std::thread([reader = std::move(*drain)]() mutable {
      char chunk[host::kLoginReadChunk];
      for (;;) {
        auto n = reader.read(chunk, sizeof chunk);
        if (!n || *n == 0) break;
      }
    }).detach();
  }
  // Taken up front because the child's wait blocks on another thread; the killer lets this one end
  // the process meanwhile.
  const kit::pty::Killer killer = session->child.killer();
  auto ended = std::make_shared<std::promise<void>>();
  auto waited = ended->get_future();
  std::thread([ended, child = session->child] {
    (void)child.wait();
    ended->set_value();
  }).detach();
  // A timeout is logged but isn't a failure: the program is killed and the checks below still run.
  if (waited.wait_for(f.submit_wait) != std::future_status::ready) {
    killer.kill();
    applog::warn("host.login_submit", "login process wait timed out host_id=" + id);
  }
  // Lets go of the pty and its writer before the remote checks, which can take minutes.
  session.reset();

  auto tr = si_transport(state, host_id);
  if (!tr) return std::unexpected(std::move(tr.error()));
  bool ready = false;
  // Pauses only between checks: a no followed by a yes costs one pause, and six no's cost five and
  // give false. A check that fails to run ends the loop at once with its error.
  for (int check = 0; check < kReadyChecks && !ready; ++check) {
    if (check > 0) std::this_thread::sleep_for(f.ready_pause);
    auto answer = si_check(*tr, host::claude_ready_script(), host::parse_claude_ready);
    if (!answer) return std::unexpected(std::move(answer.error()));
    ready = *answer;
  }
  if (ready) {
    // Only a yes is stored; a no leaves an earlier true flag alone. If the save fails the caller
    // gets an error, even though the host itself is signed in.
    if (auto marked = si_mark_claude_authed(state, host_id); !marked) return std::unexpected(marked.error());
  }
  applog::info("host.login_submit", fmt::format("host_id={} authed={}", id, si_flag(ready)));
  return ready;
}

// Succeeds even when nothing is pending, so it can be called repeatedly.
std::expected<void, std::string> login_cancel(agents_plugin::AppState& state, std::string_view host_id) {
  std::optional<host::HostLoginSession> session = si_take(state.host_logins, host_id);
  if (session) host::kill_login(std::move(*session));
  return {};
}

// Checks the host once, without retries, and on a yes cleans up and stores the result. The muse
// branch ends the pending link sign-in, while the Claude branch closes the terminal that
// host_login_blocking opened.
std::expected<bool, std::string> login_verify(agents_plugin::AppState& state, std::string_view host_id,
                                              const std::optional<std::string>& kind) {
  auto tr = si_transport(state, host_id);
  if (!tr) return std::unexpected(std::move(tr.error()));
  if (kind && *kind == "muse") {
    auto answer = si_check(*tr, host::muse_authed_script(), host::parse_muse_authed);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (*answer) {
      {
        std::lock_guard lock(state.host_logins.mutex);
        if (auto old = si_take_locked(state.host_logins, host_id)) host::kill_login(std::move(*old));
      }
      host::mark_muse_authed(state, host_id);
    }
    return *answer;
  }
  auto answer = si_check(*tr, host::claude_credentials_script(), host::parse_claude_authed);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (*answer) {
    // The login terminal has done its work: it is closed, not only forgotten,
    // so its ssh client and the program behind it end.
    std::optional<std::shared_ptr<pty::PtySession>> terminal;
    {
      std::lock_guard lock(state.sessions_mutex);
      // This key must match the one si_terminal builds for host_login_blocking; with a different
      // prefix the terminal would not be found and would stay open. The connect terminal has its
      // own prefix and is left alone.
      if (auto it = state.sessions.find("host-login:" + std::string(host_id)); it != state.sessions.end()) {
        // An empty slot becomes a null pointer here, while no entry leaves `terminal` unset, hence
        // the double test before retiring.
        terminal = std::move(it->second).value_or(nullptr);
        state.sessions.erase(it);
      }
    }
    // Retired after the lock is released and the entry is gone, so the next login request starts a
    // new terminal.
    if (terminal && *terminal) (*terminal)->retire();
    if (auto marked = si_mark_claude_authed(state, host_id); !marked) return std::unexpected(marked.error());
  }
  applog::info("host.login_verified",
               fmt::format("host_id={} authed={}", enginelog::value(host_id), si_flag(*answer)));
  return *answer;
}

// A single round of the check login_submit repeats. It touches no session or terminal, and a yes
// is saved before it is returned.
std::expected<bool, std::string> claude_ready(agents_plugin::AppState& state, std::string_view host_id) {
  auto tr = si_transport(state, host_id);
  if (!tr) return std::unexpected(std::move(tr.error()));
  auto answer = si_check(*tr, host::claude_ready_script(), host::parse_claude_ready);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (*answer) {
    if (auto marked = si_mark_claude_authed(state, host_id); !marked) return std::unexpected(marked.error());
  }
  applog::info("host.claude_ready", fmt::format("host_id={} ready={}", enginelog::value(host_id), si_flag(*answer)));
  return *answer;
}

// Opens an interactive `claude` for signing in by hand. login_verify later confirms the sign-in
// and closes this terminal.
std::expected<std::string, std::string> host_login_blocking(const std::shared_ptr<agents_plugin::AppState>& state,
                                                            std::string_view host_id, std::uint16_t rows,
                                                            std::uint16_t cols) {
  return si_terminal(state, host_id, rows, cols, TerminalKind{"host-login:", "login", "claude"});
}

std::expected<std::string, std::string> host_connect_blocking(const std::shared_ptr<agents_plugin::AppState>& state,
                                                              std::string_view host_id, std::uint16_t rows,
                                                              std::uint16_t cols) {
  // After the message, `exec` replaces bash with the user's login shell, or bash when SHELL is
  // unset or empty, so the terminal stays usable instead of ending with the echo.
  return si_terminal(state, host_id, rows, cols,
                     TerminalKind{"host-connect:", "connect",
                                  "echo 'Vantory: connection established. You can continue in the app.'; "
                                  "exec \"${SHELL:-bash}\" -l"});
}

}  // namespace host_setup
