#include "engine/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "engine/build/build_info.hpp"
#include "engine/dirs/args.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/enginelog/rotating.hpp"
#include "engine/fleet/fleet.hpp"
#include "engine/identity/identity.hpp"
#include "engine/keeper/keeper.hpp"
#include "engine/owners/claims.hpp"
#include "engine/reaper/ledger.hpp"
#include "engine/reaper/sweep.hpp"
#include "engine/relays/mcp_bridge.hpp"
#include "engine/relays/mcp_config.hpp"
#include "engine/relays/relay_state.hpp"
#include "engine/relays/stdio_relay.hpp"
#include "engine/relays/wsl_relay.hpp"
#include "engine/server/serve/accept.hpp"
#include "engine/server/conn/loops.hpp"
#include "engine/server/lifecycle/keeper_check.hpp"
#include "engine/server/lifecycle/reaper_run.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/lifecycle/signals.hpp"
#include "engine/store_cli/store_cli.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"
#include "runtime/blocking.hpp"

namespace engine {

namespace {

namespace asio = boost::asio;

std::string or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void print_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The variable `name` as the bridge's token: unset, empty or not UTF-8 is none.
std::optional<std::string> token_var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0' || !kit::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

int run_subcommand(std::string_view name, std::span<const std::string> rest) {
  if (name == "mcp-bridge" || name == "stdio-relay" || name == "wsl-relay") {
    // A peer that goes away is a failed write, never a signal.
    std::signal(SIGPIPE, SIG_IGN);
  }
  if (name == "mcp-bridge") {
    return mcp_bridge::run(rest, token_var(mcp_bridge::token_env_name(rest)), stdin, stdout, stderr);
  }
  if (name == "stdio-relay") return stdio_relay::run(rest);
  if (name == "store") {
    return store_command::run(rest, [](const std::filesystem::path& path) { return read_token_file(path).has_value(); });
  }
  if (name == "wsl-relay") return wsl_relay::run(rest);
  if (name == "build-stamp") {
    std::string line = protocol::build_stamp_json() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  print_stderr(fmt::format("{} is not available in this build\n", name));
  return 2;
}

// An exception escaping a task the engine cannot serve without ends the program
// as a failed start-up does.
void fail_on_exception(std::exception_ptr error) {
  if (!error) return;
  std::string what = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  print_stderr(fmt::format("Error: {}\n", what));
  std::_Exit(1);
}

// The orphan sweep over the ledger at `path`, then the ledger with what
// survived it, installed in the server state. Runs on the blocking pool while
// start-up waits; a sweep that fails outright leaves an empty ledger.
void install_child_ledger(server::Shared& shared, const std::filesystem::path& path) {
  std::packaged_task<std::shared_ptr<reaper::ChildLedger>()> job([path] {
    reaper::SweepReport report = reaper::sweep_orphans(path);
    return std::make_shared<reaper::ChildLedger>(path, std::move(report.retained));
  });
  std::future<std::shared_ptr<reaper::ChildLedger>> done = job.get_future();
  asio::post(runtime::blocking_pool(), std::move(job));
  std::shared_ptr<reaper::ChildLedger> ledger;
  try {
    ledger = done.get();
  } catch (...) {
    ledger = std::make_shared<reaper::ChildLedger>(path, std::vector<reaper::LedgerEntry>{});
  }
  shared.child_ledger.fill(std::move(ledger));
}

// Steps after the token: bind, fill the server state, log the listen line,
// start the signal task and run the accept loop. Returns only on a bind failure.
int serve(asio::io_context& io, std::span<const std::string> args, const listener::Listen& listen,
          const std::optional<std::filesystem::path>& engine_dir, bool owner_claims,
          const std::optional<std::string>& role, std::string token) {
  std::optional<std::string> launcher = launcher_arg(args);

  auto bound = listener::bind(io, listen);
  if (!bound) {
    print_stderr(fmt::format("Error: {}\n", bound.error().describe()));
    return 1;
  }

  std::shared_ptr<server::Shared> shared = server::build_shared(std::move(token), launcher);
  shared->io.fill(&io);
  if (const auto port = bound->listener.local_port()) shared->port.fill(*port);

  if (auto identity = identity::startup_identity(args, flavor_from_env())) {
    server::set_identity(*shared, std::move(*identity));
  }

  if (engine_dir) server::enable_store(*shared, *engine_dir);

  // Where relay-enabled agents' MCP configuration files go: under the engine
  // directory, or beside the unix socket (which wins); the listener picks the
  // file's form.
  browser_relay::BrowserRelay& relay = browser_relay::relay_of(*shared);
  if (engine_dir) browser_relay::set_config_dir(relay, *engine_dir / "browser-mcp");
  if (const auto socket = bound->listener.socket_path()) browser_relay::set_socket(relay, *socket);
  if (const auto port = bound->listener.local_port()) browser_relay::set_port(relay, *port);

  if (owner_claims) {
    std::optional<owners::Claims> claims;
    if (engine_dir) claims = owners::Claims::create(*engine_dir);
    if (claims) {
      enginelog::info("owner_claims", fmt::format("dir={}", claims->dir().string()));
      server::set_owner_claims(*shared, std::move(*claims));
    } else {
      enginelog::warn("owner_claims", "outcome=disabled reason=noEngineDir");
    }
  }

  // A port engine with owner claims keeps a child ledger; first the orphans an
  // earlier engine on this port left behind are ended. The bound port names
  // the ledger: only one engine can hold it at a time.
  if (engine_dir && owner_claims) {
    if (const std::uint16_t* port = shared->port.get()) {
      install_child_ledger(*shared, reaper::ledger_path(*engine_dir, *port));
    }
  }

  if (auto keeper = keeper::keeper_from_args(args, engine_dir)) {
    enginelog::info("keeper",
                    fmt::format("kind=launchd label={} plist={}", keeper->label, keeper->plist.string()));
    server::set_keeper(*shared, std::move(*keeper));
    keeper::self_remove_check(*shared, now_unix_ms());
  }

  // Each long-lived task runs on a strand of its own: the parts of one task
  // (the two sides of an `a || b` wait) never run on two threads at once.
  asio::co_spawn(asio::make_strand(io), server::signal_task(shared), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      enginelog::error("signal_task", fmt::format("err={}", e.what()));
    } catch (...) {
    }
  });
  // Run the task up to its first wait here, so its handlers are in place
  // before the listen line tells the world the engine is up: a SIGTERM sent
  // on seeing that line starts the planned exit instead of killing the
  // process outright.
  io.poll();

  auto build = protocol::engine_build_id();
  server::Limits limits = server::limits(*shared);
  enginelog::info("listen",
                  fmt::format("{} role={} protocol={} version={} build={} token=present pid={} launcher={} "
                              "max_claude_procs={} min_mem_free_pct={}",
                              bound->description, or_dash(role), protocol::kProtocolVersion,
                              protocol::kDaemonVersion, build ? std::string(*build) : std::string("-"),
                              static_cast<long long>(::getpid()), or_dash(launcher), limits.max_claude_procs,
                              static_cast<unsigned>(limits.min_mem_free_pct)));

  // The Claude Code sessions of this product already running: a ps run of at
  // most 2 s, on the main thread before the io threads start.
  const std::optional<std::size_t> claude_procs = fleet::claude_procs(server::claude_mark(*shared));
  auto mem = shared->mem_source ? shared->mem_source() : std::nullopt;
  enginelog::info("machine", fmt::format("claude_procs={} mem_free_pct={}",
                                         claude_procs ? std::to_string(*claude_procs) : std::string("-"),
                                         mem ? std::to_string(static_cast<unsigned>(*mem)) : std::string("-")));

  asio::co_spawn(asio::make_strand(io), reaper::run(shared), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      enginelog::error("reaper", fmt::format("err={}", enginelog::value(e.what())));
    } catch (...) {
    }
  });

  if (auto cache_dir = vantory_names::env::var_os(kCacheDirVar); cache_dir && !cache_dir->empty()) {
    server::start_history(*shared, *cache_dir);
  }

  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  // Lives until the process ends with the accept loop.
  server::ConnectionLoops loops(workers);
  asio::co_spawn(asio::make_strand(io), server::accept_loop(std::move(bound->listener), shared, &loops),
                 fail_on_exception);
  shared.reset();

  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  auto run = [&io] {
    try {
      io.run();
    } catch (...) {
      fail_on_exception(std::current_exception());
    }
  };
  for (unsigned i = 1; i < workers; ++i) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  // The accept loop ends the process itself; reaching here means it stopped
  // without a planned exit.
  return 1;
}

}  // namespace

int run_main(std::span<const std::string> args) {
  enginelog::set_debug_enabled(debug_from_env());

  if (auto name = subcommand(args)) return run_subcommand(*name, args.subspan(1));

  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::exception& e) {
    print_stderr(fmt::format("Failed building the Runtime: {}\n", e.what()));
    return 1;
  }

  auto listen = parse_listen_args(args);
  if (!listen) {
    enginelog::error("bad_args", "err=" + listen.error().describe());
    print_stderr(fmt::format("{}\n", kUsage));
    return 2;
  }

  std::optional<std::filesystem::path> engine_dir = engine_dir_arg(args);

  bool owner_claims = std::find(args.begin(), args.end(), "--owner-claims") != args.end();
  if (owner_claims && engine_dir) {
    if (auto opened = enginelog::open_engine_log(*engine_dir); !opened) {
      enginelog::warn("engine_log",
                      fmt::format("outcome=unavailable err={}", kit::kind_description(opened.error().kind)));
    }
  }

  std::optional<std::string> role = role_from_env();
  if (auto path = host_log_path(role, args)) {
    if (auto opened = open_host_log(*path); !opened) {
      enginelog::warn("host_log", fmt::format("outcome=unavailable err={}", kit::kind_description(opened.error().kind)));
    }
  }

  auto token = token_from_env();
  if (!token) {
    enginelog::error("no_token", "err=" + token.error().describe());
    return 2;
  }

  return serve(*io, args, *listen, engine_dir, owner_claims, role, std::move(*token));
}

}  // namespace engine
