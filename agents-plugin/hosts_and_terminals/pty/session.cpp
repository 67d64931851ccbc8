/*
 * Builds and attaches agent sessions, and runs raw commands, behind pseudo-terminals whose output,
 * input and exit are handled on separate threads. A spawn settles its configuration, lays out the
 * tmux session if one is needed, starts the client, then wraps the terminal in a shared record and
 * starts pump, waiter and writer in that order. The order decides who cleans up after a failure:
 * before the waiter exists the spawn must end and reap the child itself, afterwards killing it is
 * enough. The threads and the record meet in shared flags, the input queue and the terminal's
 * mutex.
 */
#include "agents-plugin/hosts_and_terminals/pty/session.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/pty/elapsed.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "names/names.hpp"

namespace pty {

namespace {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

// The chained build waits for tmux (or ssh) at most this long: a hung host
// must not hold the attach's worker for good.
constexpr std::chrono::milliseconds kLayoutBuildBudget{std::chrono::seconds(60)};

std::string ps_wrap(std::string_view context, std::string_view cause) { return fmt::format("{}: {}", context, cause); }

std::string ps_transport_name(const transport::Transport& box) {
  if (box.is_ssh()) return "ssh";
  if (box.is_wsl()) return "wsl";
  return "local";
}

// The left pane's shell: the user's own here, bash on every other box.
std::string ps_left_shell(const transport::Transport& box) {
  if (!box.is_local()) return "/bin/bash";
  // Held until the value is copied into the returned string: getenv hands out a pointer into the
  // environment, which a concurrent change could invalidate.
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && vantory_names::is_valid_utf8(shell)) return shell;
  return "/bin/zsh";
}

std::string ps_ms(Clock::time_point later, Clock::time_point earlier) {
  const Millis128 ms = elapsed_ms(later, earlier);
  return std::to_string(static_cast<std::uint64_t>(ms));
}

// The log's form of a status: the exit code in digits, or the word "signal" when the process ended
// without one.
std::string ps_rc(const spawn_gate::ExitStatus& status) {
  if (const auto code = status.code()) return std::to_string(*code);
  return "signal";
}

// The inputs shared by the chained and the stepwise build. `env` is a reference, so the caller's
// pairs must outlive the Layout; `conf`, `cwd` and `shell` are paths on the box where tmux runs,
// and `left` is a complete shell command line.
struct Layout {
  std::string conf;
  std::string session;
  std::string cwd;
  std::string shell;
  std::string left;
  const Env& env;
  std::uint16_t rows;
  std::uint16_t cols;
};

// One tmux invocation carrying several commands: an argument that is just ";" ends one command and
// starts the next. This saves a round trip per step, which counts most over ssh.
std::vector<std::string> ps_chained_layout(const Layout& l) {
  // A detached session has no client to take its size from, so -x and -y give it the terminal's
  // size and the percentages below split the real area. The shell, -c and the command line go as
  // separate words, so tmux runs that shell directly.
  std::vector<std::string> args{"-L",   std::string(tmux::kSocketName), "-f", l.conf, "new-session", "-d",
                                "-x",   std::to_string(l.cols),          "-y", std::to_string(l.rows), "-s",
                                l.session, "-c", l.cwd, l.shell, "-c", l.left};
  for (const auto& [name, value] : l.env) {
    // tmux hands these variables only to panes started later, so they must be set before the
    // splits. The left pane is already running by now and gets the same pairs through its own
    // command line instead.
    args.insert(args.end(), {";", "set-environment", "-t", tmux::exact_session(l.session), name, value});
  }
  const auto append = [&](std::vector<std::string> step) {
    args.emplace_back(";");
    args.insert(args.end(), std::make_move_iterator(step.begin()), std::make_move_iterator(step.end()));
  };
  // The order shapes the layout: the first split gives the right column 35 %, and the second
  // halves the pane that is then active, the new right one. At 100 columns the agent keeps about
  // 65, with two shells stacked beside it.
  append(tmux::split_step("-h", 35, tmux::exact_window(l.session), l.cwd));
  append(tmux::split_step("-v", 50, tmux::exact_window(l.session), l.cwd));
  // The splits leave the focus on the newest pane. "^" names the lowest-numbered window and
  // "{top-left}" the agent's pane in it, whatever base index the configuration sets.
  args.insert(args.end(), {";", "select-pane", "-t", tmux::exact_window(l.session) + "^.{top-left}"});
  return args;
}

// Tells two failures apart: tmux could not be run, where `invoke` is put before the cause, and
// tmux ran but returned an error status, where `failed` is already the whole message.
std::expected<void, std::string> ps_control(const transport::Transport& box, std::vector<std::string> args,
                                            std::string_view invoke, std::string_view failed) {
  auto run = box.run_tmux_control(args);
  if (!run) return std::unexpected(ps_wrap(invoke, run.error()));
  if (!run->status.success()) return std::unexpected(std::string(failed));
  return {};
}

// The layout one call at a time, after a failed chained build.
std::expected<void, std::string> ps_stepwise_layout(const transport::Transport& box, const Layout& l) {
  tmux::Blocking blocking(kLayoutBuildBudget);
  auto pane = tmux::new_session(blocking, box, {l.conf, l.session, l.cwd, l.shell, l.left, l.cols, l.rows});
  if (!pane) return std::unexpected(pane.error());
  const std::string server(tmux::kSocketName);
  // Before the splits for the same reason as in the chain: the right-hand shells inherit what the
  // session holds when they start.
  for (const auto& [name, value] : l.env) {
    if (auto set = ps_control(box, {"-L", server, "set-environment", "-t", tmux::exact_session(l.session), name, value},
                              "invoke tmux set-environment",
                              fmt::format("tmux set-environment -t {} {} failed", l.session, name));
        !set)
      return set;
  }
  if (auto split = tmux::run_labeled(box, tmux::split_window_argv("-h", 35, tmux::exact_window(l.session), l.cwd),
                                     "split-window initial right");
      !split)
    return split;
  if (auto split = tmux::run_labeled(box, tmux::split_window_argv("-v", 50, tmux::exact_window(l.session), l.cwd),
                                     "split-window initial bottom");
      !split)
    return split;
  // Focus returns to the pane that new_session reported, so no position has to be worked out here.
  return ps_control(box, {"-L", server, "select-pane", "-t", *pane}, "invoke tmux select-pane",
                    "tmux select-pane failed");
}

std::expected<void, std::string> ps_build_layout(const transport::Transport& box, const Layout& l) {
  tmux::Blocking blocking(kLayoutBuildBudget);
  spawn_gate::Command chained = box.tmux_command(ps_chained_layout(l));
  auto run = blocking.output(chained);
  // A run that gave no status at all ends the build here; the stepwise attempt is kept for a tmux
  // that answered with a failure.
  if (!run) return std::unexpected(ps_wrap("invoke tmux chained layout build", run.error()));
  if (run->status.success()) return {};
  // Commands ahead of the refused one have already taken effect, so a partial session may hold the
  // name and make the next new-session fail as a duplicate. It is therefore killed first; the
  // result is ignored because there may be nothing to kill.
  applog::warn("layout_chain_failed", fmt::format("session={} rc={} \u2014 falling back to stepwise layout build",
                                                  l.session, ps_rc(run->status)));
  (void)tmux::kill_session(box, l.session);
  if (auto stepwise = ps_stepwise_layout(box, l); !stepwise)
    return std::unexpected(ps_wrap("build three-pane tmux layout", stepwise.error()));
  return {};
}

struct Started {
  std::shared_ptr<PtySession> session;
  kit::pty::Reader reader;
  kit::pty::Writer writer;
};

// The terminal's reader and writer and the session record around them.
std::expected<Started, std::string> ps_record(kit::pty::Pair pair, const kit::pty::Child& child, std::string name) {
  auto session = std::make_shared<PtySession>();
  session->killer = child.killer();
  session->session = std::move(name);
  // A device path that is not valid UTF-8 leaves `tty` empty and does not fail the spawn.
  if (vantory_names::is_valid_utf8(pair.secondary_path())) session->tty = pair.secondary_path();
  // Reader and writer have to be taken while `pair` is still here, since it moves into the shared
  // Master further down.
  auto reader = pair.reader();
  if (!reader) return std::unexpected(ps_wrap("clone pty reader", kit::describe(reader.error())));
  auto writer = pair.writer();
  if (!writer) return std::unexpected(ps_wrap("take pty writer", kit::describe(writer.error())));
  session->input = std::make_shared<PtyInput>(session->session);
  session->live = std::make_shared<std::atomic<bool>>(true);
  session->running = std::make_shared<std::atomic<bool>>(true);
  session->master = std::make_shared<PtySession::Master>(std::move(pair));
  return Started{std::move(session), std::move(*reader), std::move(*writer)};
}

// A started child that the spawn gives up on: ended and reaped on a thread
// of its own, so that no zombie and no hung client stays behind.
void ps_abandon(kit::pty::Child child) {
  // The kill comes first, or the wait would last as long as the program cares to run.
  child.killer().kill();
  try {
    std::thread([child = std::move(child)] { (void)child.wait(); }).detach();
  } catch (const std::system_error&) {
    (void)child.wait();
  }
}

// On failure the child has already been handed to ps_abandon, so a caller returns the error and
// must not end the child again.
std::expected<void, std::string> ps_start_waiter(kit::pty::Child child, WaiterSetup setup,
                                                 std::string_view thread_name, std::string_view context) {
  try {
    // `child` is captured by copy because the catch block still needs it when the thread cannot
    // start.
    std::thread([child, setup = std::move(setup), name = std::string(thread_name)] {
      name_this_thread(name);
      wait_for_exit(child, setup);
    }).detach();
  } catch (const std::system_error& e) {
    ps_abandon(std::move(child));
    return std::unexpected(ps_wrap(context, e.what()));
  }
  return {};
}

// Copies the callback and the event name, so the sink stays valid on the pump's thread after the
// spawn has returned. Without a callback it reports true, since false would mean that the page is
// gone.
ChunkSink ps_sink(const SessionHost& host, std::string event) {
  return [emit = host.emit_data, event = std::move(event)](std::string_view chunk) {
    return emit ? emit(event, chunk) : true;
  };
}

}  // namespace

// With LANG=C.UTF-8 and the words /bin/sh and "two words" the line begins LANG='C.UTF-8' '/bin/sh'
// 'two words'. Names stay unquoted because a shell does not take a quoted name as an assignment.
// The kill follows a ";" and not "&&", so the session ends whatever status the agent returns.
std::string left_pane_command(const Env& env, const std::vector<std::string>& argv, std::string_view session) {
  std::string line;
  const auto word = [&](std::string_view w) {
    if (!line.empty()) line += ' ';
    line += w;
  };
  for (const auto& [name, value] : env) word(name + "=" + transport::shell_quote(value));
  for (const std::string& a : argv) word(transport::shell_quote(a));
  return fmt::format("{} ; tmux -L {} kill-session -t {}", line, tmux::kSocketName,
                     transport::shell_quote(tmux::exact_session(session)));
}

void PtySession::retire() const {
  // Must precede the kill: the waiter can wake at once, and a watchdog still armed would turn this
  // deliberate end into a fallback.
  if (watchdog) watchdog->disarmed->store(true);
  if (live) live->store(false);
  if (input) input->close_and_discard();
  if (killer) killer->kill();
}

// True says that this is a mosh attach, not that the signal arrived: for a client that has exited
// it logs a warning and still returns true.
bool PtySession::repaint_mosh() const {
  if (!pid) return false;
  // through the child's own record: once it is reaped its number may be
  // another process's
  if (!killer || !killer->signal(SIGCONT)) {
    applog::warn("repaint_mosh", fmt::format("SIGCONT pid={} not sent: the mosh client has exited", *pid));
  }
  return true;
}

std::expected<void, std::string> PtySession::resize(std::uint16_t rows, std::uint16_t cols) const {
  if (!master) return std::unexpected("resize pty: no terminal");
  // The waiter takes the same mutex to drop unread input, so the two never work on the terminal at
  // once.
  std::lock_guard lock(master->mutex);
  if (auto resized = master->pair.resize({rows, cols}); !resized)
    return std::unexpected(ps_wrap("resize pty", kit::describe(resized.error())));
  return {};
}

// A failed wait, a death by signal and a negative code all become "no code", which also counts as
// unsuccessful. For a mosh client inside its window, code 1 leads to the fallback and no exit
// event, while code 0 is told as an ordinary exit with 0.
void wait_for_exit(const kit::pty::Child& child, const WaiterSetup& setup) {
  const auto waited = child.wait();
  std::optional<int> code;
  if (waited) code = waited->code();
  if (code && *code < 0) code.reset();
  const bool success = code == 0;
  setup.running->store(false);
  setup.input->close_and_discard();
  // The writer holds its own copy of the terminal and may be blocked on it:
  // only a terminal that drops its unread input lets that write return.
  if (setup.master) {
    std::lock_guard lock(setup.master->mutex);
    (void)setup.master->pair.drop_unread_input();
  }
  if (setup.watchdog) {
    // `fired` is only read here; claiming it is left to the fallback, which receives the watchdog
    // for that purpose.
    if (setup.watchdog->armed(Clock::now()) && !success) {
      if (setup.fallback) setup.fallback(setup.watchdog, "early-exit");
      return;
    }
    // The page hears of the end once: as this exit, or as the fallback the
    // pump may be firing from the client's last output right now. Whoever
    // takes the watchdog's flag first tells it; a fallback after this finds
    // the flag taken.
    if (setup.watchdog->fired->exchange(true)) return;
  }
  if (setup.emit_exit) setup.emit_exit(setup.exit_event, code);
}

std::expected<std::shared_ptr<PtySession>, std::string> spawn_session(const SessionHost& host, SpawnRequest r) {
  // Refers into `r`, which this function owns, so it stays valid to the end; moving the timeline
  // out later does not touch it.
  const transport::Transport& box = r.transport;
  auto conf = host.ensure_conf ? host.ensure_conf()
                               : std::expected<std::filesystem::path, std::string>(std::unexpected("no tmux.conf"));
  if (!conf) return std::unexpected(ps_wrap("prepare vantory tmux.conf", conf.error()));

  // Opened before any tmux call, so a computer out of terminals fails here and leaves no new
  // session behind.
  auto pair = kit::pty::Pair::open({r.rows, r.cols});
  if (!pair) return std::unexpected(ps_wrap("open pty pair", kit::describe(pair.error())));

  const std::string shell = ps_left_shell(box);
  const std::string local_conf = conf->string();
  if (!vantory_names::is_valid_utf8(local_conf))
    return std::unexpected("tmux.conf path is not valid UTF-8");

  const bool dark = host.theme_dark ? host.theme_dark() : false;
  const Env env = host.session_env ? host.session_env(r.agent_id, r.project_id, r.port_base, dark) : Env{};

  bool build = r.mode == SessionMode::Fresh;
  if (r.mode == SessionMode::Probe) {
    auto exists = tmux::has_session(box, r.session);
    // A probe that fails is an error, not a "missing": building on a host that did not answer
    // could collide with a session already there.
    if (!exists) return std::unexpected(ps_wrap("probe existing tmux session", exists.error()));
    build = !*exists;
  }
  if (!build) {
    applog::info("session", fmt::format("{} already exists \u2014 attaching without layout build", r.session));
  } else {
    const std::string cwd = r.cwd.string();
    if (!vantory_names::is_valid_utf8(cwd)) return std::unexpected("cwd path is not valid UTF-8");
    std::string build_conf = local_conf;
    // tmux reads the file on the box where it runs, so the local path is of no use elsewhere.
    // Attaching passes no configuration, which is why the host's copy is demanded only for a
    // build.
    if (!box.is_local()) {
      if (!r.remote_conf)
        return std::unexpected("remote agent requires a materialized remote tmux.conf path");
      build_conf = *r.remote_conf;
    }
    const Layout layout{build_conf, r.session, cwd, shell, left_pane_command(env, r.argv, r.session),
                        env,        r.rows,    r.cols};
    if (auto built = ps_build_layout(box, layout); !built) return std::unexpected(built.error());
  }

  // A bare tmux target also matches by prefix, so "vantory-a1" could find "vantory-a10"; the exact
  // form rules that out. -u makes the client write UTF-8 whatever the locale says.
  const std::array<std::string, 6> client{"-L", std::string(tmux::kSocketName), "-u", "attach-session", "-t",
                                          tmux::exact_session(r.session)};
  std::optional<transport::PtyCommand> command;
  if (r.mosh) {
    // mosh is given the complete remote command, so the program's name has to be put in front of
    // the arguments.
    std::vector<std::string> remote{"tmux"};
    remote.insert(remote.end(), client.begin(), client.end());
    command = box.mosh_command(std::nullopt, remote, *r.mosh);
    if (!command) return std::unexpected(ps_wrap("spawn tmux session", "mosh needs an SSH transport"));
  } else {
    command = box.tmux_pty_command(client);
  }
  command->env("TERM", "xterm-256color");
  // On another box the directory belongs to that machine and may not exist here, where the ssh,
  // mosh or wsl client starts.
  if (box.is_local()) command->current_dir(r.cwd.string());

  const auto spawn_began = Clock::now();
  auto child = pair->start(std::move(*command));
  if (!child) return std::unexpected(ps_wrap("spawn tmux session", kit::describe(child.error())));
  if (box.is_wsl())
    applog::info("transport.wsl", fmt::format("op=attach outcome=ok dur_ms={}", ps_ms(Clock::now(), spawn_began)));
  applog::info("pty.spawn",
               fmt::format("transport={} session={}{}", ps_transport_name(box), r.session, build ? " fresh=1" : ""));
  // While this process holds the secondary side open, the reader would not see the terminal close
  // when the child ends. It can go only after the start, which hands it to the child.
  pair->release_secondary();

  std::shared_ptr<MoshWatchdog> watchdog;
  if (r.mosh) {
    watchdog = std::make_shared<MoshWatchdog>();
    watchdog->agent_id = r.agent_id;
    // The window opens once the client has started, so time spent building the layout does not use
    // it up. With a window of 0 ms the watchdog is never armed and a failing client is told as a
    // plain exit.
    watchdog->deadline = Clock::now() + host.mosh_window;
  }

  // The child is running from here on, so a failure can no longer just return: it has to be killed
  // and reaped as well.
  auto started = ps_record(std::move(*pair), *child, r.session);
  if (!started) {
    ps_abandon(std::move(*child));
    return std::unexpected(started.error());
  }
  const std::shared_ptr<PtySession> session = started->session;
  if (r.mosh) session->pid = static_cast<std::uint32_t>(child->pid());
  if (watchdog) {
    // The watchdog points back weakly while the session owns it, so the two do not keep each other
    // alive. Both links are set before the pump starts, because its first chunk may already reach
    // the hook.
    watchdog->session = session;
    session->watchdog = watchdog;
  }

  const auto up = Clock::now();
  PumpSetup pump;
  pump.emit = ps_sink(host, "pty:data:" + r.agent_id);
  pump.live = session->live;
  if (watchdog && host.mosh.output) {
    pump.watch = [hook = host.mosh.output, watchdog](std::string_view text) { hook(watchdog, text); };
  }
  if (r.timeline) {
    // The log line and the stored mark use the same instant `up`; without a start mark the
    // duration is given as 0.
    const std::string dur = r.timeline->spawn_start ? ps_ms(up, *r.timeline->spawn_start) : "0";
    applog::info("spawn_timeline", fmt::format("stage=session_up agent={} dur_ms={}", r.agent_id, dur));
    r.timeline->session_up = up;
    pump.timeline = std::move(r.timeline);
  }
  // No waiter exists yet to reap the child, so this failure path has to do it.
  if (auto pumping = spawn_output_pump(std::move(started->reader), std::move(pump), kPtyReaderThread); !pumping) {
    ps_abandon(std::move(*child));
    return std::unexpected(pumping.error());
  }

  // Holds its own shared references and callback copies, since the waiter may outlive both the
  // host and the session record. A null watchdog makes the end a plain exit.
  WaiterSetup waiter{"pty:exit:" + r.agent_id, session->running, session->input, session->master,
                     watchdog,                 host.emit_exit,   host.mosh.fallback};
  if (auto waiting = ps_start_waiter(*child, std::move(waiter), kPtyWaitThread, "spawn pty wait thread"); !waiting)
    return std::unexpected(waiting.error());
  // The waiter already runs and will reap the child, so retiring the session is enough; abandoning
  // it too would add a second wait.
  if (auto writing = spawn_input_writer(session->input, std::move(started->writer)); !writing) {
    session->retire();
    return std::unexpected(writing.error());
  }
  return session;
}

// The same sequence as spawn_session without tmux: no configuration, session environment or
// watchdog, and the caller's command runs as given apart from TERM.
std::expected<std::shared_ptr<PtySession>, std::string> spawn_raw_session(const SessionHost& host, std::string id,
                                                                          transport::PtyCommand command,
                                                                          std::uint16_t rows, std::uint16_t cols) {
  auto pair = kit::pty::Pair::open({rows, cols});
  if (!pair) return std::unexpected(ps_wrap("open pty pair", kit::describe(pair.error())));
  command.env("TERM", "xterm-256color");
  auto child = pair->start(std::move(command));
  if (!child) return std::unexpected(ps_wrap("spawn raw pty session", kit::describe(child.error())));
  pair->release_secondary();

  auto started = ps_record(std::move(*pair), *child, id);
  if (!started) {
    ps_abandon(std::move(*child));
    return std::unexpected(started.error());
  }
  const std::shared_ptr<PtySession> session = started->session;
  // Created before the pump starts and shared with it, so that the program's first output is
  // already kept for a late subscriber.
  session->replay = std::make_shared<RawReplay>();

  PumpSetup pump;
  pump.emit = ps_sink(host, "pty:data:" + id);
  pump.live = session->live;
  pump.replay = session->replay;
  if (auto pumping = spawn_output_pump(std::move(started->reader), std::move(pump), kLoginPtyReaderThread);
      !pumping) {
    ps_abandon(std::move(*child));
    std::string cause = std::move(pumping.error());
    // The pump's error brings its own context, which is cut off so that the message does not carry
    // two: "spawn pty reader thread: x" becomes "spawn login pty reader thread: x".
    if (const std::string_view own = "spawn pty reader thread: "; cause.starts_with(own)) cause.erase(0, own.size());
    return std::unexpected(ps_wrap("spawn login pty reader thread", cause));
  }
  WaiterSetup waiter{"pty:exit:" + id, session->running, session->input, session->master, nullptr, host.emit_exit,
                     nullptr};
  if (auto waiting =
          ps_start_waiter(*child, std::move(waiter), kLoginPtyWaitThread, "spawn login pty wait thread");
      !waiting)
    return std::unexpected(waiting.error());
  // As in spawn_session, the waiter reaps the child that retire kills.
  if (auto writing = spawn_input_writer(session->input, std::move(started->writer)); !writing) {
    session->retire();
    return std::unexpected(writing.error());
  }
  return session;
}

}  // namespace pty

namespace shell_dock {

// The transport turns the arguments into a command for its box and `exec` decides how it is run
// and waited for, so the same call works with any executor. `label` serves the messages alone and
// is not checked against `args`.
std::expected<void, std::string> run_tmux_for_session(tmux::Exec& exec, const transport::Transport& box,
                                                      const std::vector<std::string>& args, std::string_view label) {
  spawn_gate::Command command = box.tmux_command(args);
  auto run = exec.output(command);
  if (!run) return std::unexpected(fmt::format("invoke tmux {}: {}", label, run.error()));
  if (!run->status.success())
    return std::unexpected(
        fmt::format("tmux {} failed: {}", label, transport::output_tail_line(run->stderr_bytes)));
  return {};
}

}  // namespace shell_dock
