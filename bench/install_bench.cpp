// The local engine start through the tmux keeper against the same command run
// directly, both awaited alike (probe /health, 100 ms after a miss), in a
// network namespace of the process's own (the slot port is fixed), with the
// corrald of the same build tree as the bundle's engine. Real time; the
// engine is stopped between runs (not timed), the tmux server is kept. A
// start that fails fails the run.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"
#include "agents-plugin/engine_link/engine_install/token.hpp"
#include "agents-plugin/engine_link/keeper/local_start.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/netns.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint16_t kPort = 3044;

struct BenchWorld {
  testing_support::TempDir home{"vantory-bench-home"};
  testing_support::TempDir tmux_dir{"vantory-bench-tmux"};
  kit::AppHandle app;
  fs::path engine = home.path() / "Vantory.app" / "Contents" / "MacOS" / "vantory-engine";
  fs::path token_file;

  BenchWorld() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TMUX_TMPDIR", tmux_dir.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    fs::create_directories(engine.parent_path());
    fs::create_symlink(VANTORY_CORRALD, engine);
    auto token = corrald_client::local_token(app);
    if (!token) std::abort();
    token_file = *corrald_client::local_token_path(app);
    // A session of its own keeps the tmux server up between the runs.
    const auto conf = pty::ensure_tmux_conf(app);
    if (!conf) std::abort();
    auto hold = spawn_gate::command("tmux");
    hold.args({"-L", "vantory", "-f", conf->string(), "new-session", "-d", "-s", "bench-hold", "sleep 86400"});
    auto child = spawn_gate::start(hold);
    if (!child || !spawn_gate::reap(child->pid)) std::abort();
  }
  ~BenchWorld() {
    auto command = spawn_gate::command("tmux");
    command.args({"-L", "vantory", "kill-server"}).stderr_to(spawn_gate::Stdio::Null);
    if (auto child = spawn_gate::start(command)) (void)spawn_gate::reap(child->pid);
  }
};

BenchWorld& bench_world() {
  static BenchWorld world;
  return world;
}

bool answers() { return corrald_client::probe_family(kPort).kind == corrald_client::FamilyVerdict::Kind::ours; }

// Waits until nothing answers on the port any more.
bool wait_gone() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (corrald_client::probe_family(kPort).kind != corrald_client::FamilyVerdict::Kind::nobody) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}


void BM_keeper_start(benchmark::State& state) {
  auto& world = bench_world();
  corrald_client::LocalStartOptions options;
  options.resolve_probes = [] {};
  for (auto _ : state) {
    const auto started = corrald_client::start_local_engine(world.app, kPort, world.engine, options);
    if (!started) {
      state.SkipWithError(("start failed: " + started.error().reason + " " + started.error().error).c_str());
      break;
    }
    state.PauseTiming();
    (void)tmux::kill_session(transport::Transport::local(), keeper::slot_session_name(kPort));
    if (!wait_gone()) state.SkipWithError("the engine did not stop");
    state.ResumeTiming();
  }
}

void BM_direct_start(benchmark::State& state) {
  auto& world = bench_world();
  const auto dir = corrald_client::engine_dir(world.app);
  if (!dir) {
    state.SkipWithError("no engines directory");
    return;
  }
  const auto launch = corrald_client::launch_plan_for(keeper::KeeperMode::tmux, std::nullopt, kPort, world.engine,
                                                    world.token_file, std::nullopt, *dir, {}, std::nullopt);
  fs::create_directories(launch.log_file.parent_path());
  const std::string line = corrald_client::keeper_command_line(launch);
  for (auto _ : state) {
    auto command = spawn_gate::command("sh");
    command.args({"-c", line}).grouping(spawn_gate::Grouping::NewSession).stdin_to(spawn_gate::Stdio::Null);
    auto child = spawn_gate::start(command);
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ok = false;
    for (;;) {
      if (answers()) {
        ok = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    state.PauseTiming();
    ::kill(-child->pid, SIGTERM);
    (void)spawn_gate::reap(child->pid);
    if (!wait_gone()) state.SkipWithError("the engine did not stop");
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the engine did not answer within 10 s");
      break;
    }
  }
}

BENCHMARK(BM_keeper_start)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_direct_start)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // A namespace of its own for this (the only) thread: 3044 is fixed.
  if (::unshare(CLONE_NEWNET) != 0 || !testing_support::loopback_up()) {
    std::fprintf(stderr, "install_bench: no network namespace can be made here\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
