#include "engine/child/ops/spawn.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "engine/child/auto_continue.hpp"
#include "engine/child/claude.hpp"
#include "engine/child/codex/driver.hpp"
#include "engine/child/codex/settings.hpp"
#include "engine/child/command.hpp"
#include "engine/child/exit_watcher.hpp"
#include "engine/child/ids.hpp"
#include "engine/child/muse/driver.hpp"
#include "engine/child/muse/repair.hpp"
#include "engine/child/muse/session.hpp"
#include "engine/child/muse/tasks.hpp"
#include "engine/child/ops/stdout_pump.hpp"
#include "engine/child/process.hpp"
#include "engine/child/stderr_capture.hpp"
#include "engine/child/stdin_writer.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/history/muse_journal.hpp"
#include "kit/clock.hpp"

namespace child {

namespace {

// The Muse data directory of the child: looked up in the prepared overrides'
// XDG_DATA_HOME and HOME alone, never in the engine's own environment.
std::optional<std::filesystem::path> muse_data_root(const EnvMap& overrides) {
  return muse_journal::data_root_in(home_env(overrides));
}

}  // namespace

std::expected<ChildPtr, SpawnError> spawn(boost::asio::io_context& io, SpawnRequest request, ChildConfig config) {
  const protocol::MuseMsp* muse = std::get_if<protocol::MuseMsp>(&request.wire);
  const protocol::CodexWireSpawn* codex = std::get_if<protocol::CodexWireSpawn>(&request.wire);
  const std::string start_failed = "spawn claude for agent " + request.agent_id;

  // 1-3: the prepared overrides and argument list, the version and bypass flag.
  EnvMap overrides = prepare_env(request.env, request.argv);
  std::vector<std::string> argv = with_replay_user_messages(request.argv);
  if (argv.empty()) return std::unexpected(SpawnError{"empty argv", std::nullopt});
  std::optional<std::string> cli_version;
  if (auto exe = resolve_program(argv[0], overrides)) cli_version = sniff_cli_version(*exe);
  const bool bypass = bypass_launch(argv);

  // 4: the command.
  for (const EnvMap* env : {&overrides, &request.extra_env}) {
    for (const auto& [name, value] : *env) {
      if (!valid_env_name(name)) {
        return std::unexpected(SpawnError{start_failed, "invalid environment variable name"});
      }
    }
  }
  Command command{argv, request.cwd, child_environment(overrides, request.extra_env)};

  // 5: the start, under the spawn lock.
  auto started = Process::start(command);
  if (!started) return std::unexpected(SpawnError{start_failed, std::move(started.error())});
  Process process = std::move(*started);
  const std::uint32_t pid = process.pid();
  if (pid == 0) return std::unexpected(SpawnError{"child has no pid", std::nullopt});

  // 6: the shared state.
  ChildState state = ChildState::make(config);
  if (request.events) state.events = std::move(request.events);
  state.last_output_ms->store(kit::now_ms());
  state.auto_continue->set(auto_continue::initial_state(overrides));
  auto_continue::Ctx ac_ctx{request.cwd, auto_continue::config_dir(overrides)};

  // 7: the stdin writer.
  start_stdin_writer(io, StdinWriterArgs{process.take_stdin(), request.agent_id, state.stdin_queue, state.gone});

  // 8: the fixed request ids.
  const std::string init_id = init_request_id(pid);
  const std::string rc_id = rc_request_id(pid);

  // 9: the driver: none for a stream-json child; a Codex child's thread state
  // or a Muse child's session, starting.
  Driver driver{StreamJson{}};
  CodexThreadPtr codex_thread;
  MuseSessionPtr muse_session;
  if (codex != nullptr) {
    codex_thread = make_codex_thread(*codex, std::move(request.resume_session_id), state, request.agent_id, pid, bypass,
                                     config.signal_filter);
    codex_thread->offline_grace = config.codex_offline_grace;
    driver = Codex{codex_thread};
  } else if (muse != nullptr) {
    muse_session = make_muse_session(request.agent_id, *muse, std::move(request.resume_session_id), state, config,
                                     pid, bypass, muse_data_root(overrides));
    muse_session->start_repair = muse_repair_starter(io);
    driver = Muse{muse_session};
  }

  // 10: the stdout pump.
  wire::claude::RecordContext ctx;
  ctx.state = state;
  ctx.agent_id = request.agent_id;
  ctx.pid = pid;
  ctx.init_request_id = init_id;
  ctx.rc_request_id = rc_id;
  ctx.cwd = request.cwd;
  ctx.auto_continue_ctx = ac_ctx;
  ctx.io = &io;
  TaskHandle stdout_task = start_stdout_pump(io, StdoutPumpArgs{process.take_stdout(), std::move(ctx),
                                                                config.stdout_record_cap, nullptr, driver});

  // 11: the stderr capture (no label for Claude Code).
  std::optional<std::string> stderr_label;
  if (codex_thread) stderr_label = "codex_stderr";
  if (muse_session) stderr_label = "muse_stderr";
  TaskHandle stderr_task =
      start_stderr_capture(io, StderrCaptureArgs{process.take_stderr(), request.agent_id, state.events,
                                                 config.stderr_cap, std::move(stderr_label), state.open_pumps,
                                                 state.pump_notify});

  // 12: the exit watcher, which takes the process object over.
  ExitWatcherArgs watch;
  watch.process = std::move(process);
  watch.reaped = state.reaped;
  watch.agent_id = request.agent_id;
  watch.drain = config.release[3];
  watch.pumps.emplace_back("stdout", std::move(stdout_task));
  watch.pumps.emplace_back("stderr", std::move(stderr_task));
  watch.events = state.events;
  watch.alive = state.alive;
  watch.gone = state.gone;
  watch.expected_exit = state.expected_exit;
  watch.pending_requests = state.pending_requests;
  start_exit_watcher(io, std::move(watch));

  // 13: the start line.
  const std::string agent = enginelog::value(request.agent_id);
  enginelog::info("child_spawn", fmt::format("agent={} pid={} argv_len={} env_overrides={} cli_version={}", agent, pid,
                                             argv.size(), overrides.size(),
                                             cli_version ? enginelog::value(*cli_version) : "unknown"));

  // 14: the provider's first request, outside the budgets (a Codex or Muse
  // line not queued is logged by the driver).
  if (codex_thread) {
    (void)codex_send_initialize(*codex_thread);
  } else if (muse_session) {
    (void)muse_send_initialize(*muse_session);
  } else {
    const PushOutcome queued =
        push_stdin_line_unbudgeted(state.stdin_queue, wire::claude::initialize_request(init_id));
    if (queued != PushOutcome::Sent) {
      enginelog::debug("child_initialize_unsent", fmt::format("agent={} pid={}", agent, pid));
    }
  }

  // 15: the provider's own tasks: a Codex child's thread-start deadline; a
  // Muse child's session-start deadline, usage poll, turn probe and mirror.
  if (codex_thread) codex_start_deadline(io, codex_thread, config.codex_start_deadline);
  if (muse_session) muse_start_tasks(io, muse_session);

  // 16: the handle.
  auto handle = std::make_shared<ChildHandle>();
  static_cast<ChildState&>(*handle) = state;
  handle->pid = pid;
  handle->agent_id = request.agent_id;
  handle->cwd = request.cwd;
  handle->driver = std::move(driver);
  handle->bypass_launch = bypass;
  handle->cli_version = std::move(cli_version);
  handle->env_overrides = std::move(overrides);
  handle->auto_continue_ctx = std::move(ac_ctx);
  handle->config = std::move(config);
  return handle;
}

}  // namespace child
