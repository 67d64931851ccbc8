// A new agent made ready to launch, against the plain local clone of the same
// project: `agent_add_impl` (its record saved, the eager clone started), then
// `prepare_clone_and_port` (which waits for the eager clone under the agent's
// clone guard, seeds the clone and records the launch) until the launch is
// saved; against `git clone --local --no-hardlinks` of the project. The
// project is a git repository of 5,000 small files with a bare origin, on the
// file system that holds the temporary folder. With LB_LOG set the runs'
// log lines (DEBUG included) go to standard error, with each step's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agents-plugin/agents/agent_creation/creation.hpp"
#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/agents/launch_prep/launch_prep.hpp"
#include "agents-plugin/agents/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/launch_prep/testing_meta.hpp"
#include "agents-plugin/workspace_store/store/store.hpp"
#include "agents-plugin/workspace_store/store/test_env.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "testing/recording_app.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kProjectFiles = 5000;

std::string lb_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Drops the log lines of the runs.
struct LbQuiet : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

// The project (committed, pushed to a bare origin) in a HOME of the
// process's own, made once.
struct LbWorld {
  std::shared_ptr<enginelog::LineSink> previous =
      std::getenv("LB_LOG") ? nullptr : enginelog::install(std::make_shared<LbQuiet>());
  store_testing::Home home;
  fs::path base;
  fs::path project;

  LbWorld() {
    if (std::getenv("LB_LOG")) enginelog::set_debug_enabled(true);
    std::string pattern = (fs::temp_directory_path() / "vantory-lifecycle-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = pattern;
    project = base / "project";
    for (int i = 0; i < kProjectFiles; ++i) {
      const fs::path dir = project / "src" / ("d" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "line " << i << "\n";
    }
    const fs::path origin = base / "origin.git";
    const std::string git = "git -c user.name=b -c user.email=b@example.com -c init.defaultBranch=main -c gc.auto=0 ";
    const std::string in = git + "-C " + lb_quote(project) + " ";
    const std::string make = in + "init -q && " + in + "add -A && " + in + "commit -qm tree && " + in + "gc -q && " +
                             git + "init -q --bare " + lb_quote(origin) + " && " + in + "remote add origin " +
                             lb_quote(origin) + " && " + in + "push -q origin main";
    if (std::system(make.c_str()) != 0) std::abort();
  }
  ~LbWorld() {
    std::error_code ec;
    fs::remove_all(base, ec);
    enginelog::install(previous);
  }
};

LbWorld& lb_world() {
  static LbWorld made;
  return made;
}

void BM_git_clone_local(benchmark::State& state) {
  LbWorld& w = lb_world();
  int n = 0;
  for (auto _ : state) {
    const fs::path dest = w.base / "plain" / ("c" + std::to_string(n++));
    const std::string line = "git clone -q --local --no-hardlinks " + lb_quote(w.project) + " " + lb_quote(dest);
    if (std::system(line.c_str()) != 0) {
      state.SkipWithError("git clone failed");
      break;
    }
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(dest, ec);
    state.ResumeTiming();
  }
  state.counters["clones/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_git_clone_local)->Unit(benchmark::kMillisecond)->UseRealTime();

// Removes the agent from the workspace (saved) and its clone from disk.
bool lb_forget(agents_plugin::AppState& state, const std::string& agent_id, const fs::path& clone) {
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return false;
  for (workspace::Project& p : guard->workspace().projects) std::erase_if(p.agents, [&](const workspace::Agent& a) {
      return a.id == agent_id;
    });
  if (!store::save(*guard)) return false;
  std::error_code ec;
  fs::remove_all(clone, ec);
  return true;
}

void BM_agent_ready_eager(benchmark::State& bench) {
  LbWorld& w = lb_world();
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  app.manage(state);
  state->life_cycle.slots = std::make_shared<launch_prep_testing::RecordingSlotReserver>();
  state->life_cycle.trust = std::make_shared<launch_prep_testing::RecordingTrust>(true);
  state->life_cycle.hooks = std::make_shared<launch_prep_testing::RecordingHooks>(w.base / "hooks.json");

  workspace::Workspace ws;
  workspace::Project project;
  project.id = "p1";
  project.name = "bench";
  project.path = w.project.string();
  ws.projects.push_back(project);
  auto text = workspace_codec::encode(ws);
  if (!text) {
    bench.SkipWithError("encode failed");
    return;
  }
  store_testing::put(w.home.primary(), *text);

  // The holders of the state between rounds (this function and the application).
  const long holders = state.use_count();
  for (auto _ : bench) {
    auto agent = agent_creation::agent_add_impl(app, *state, "p1", std::nullopt, workspace::UiMode::terminal,
                                                std::nullopt, std::nullopt);
    if (!agent) {
      bench.SkipWithError(("agent_add_impl: " + agent.error()).c_str());
      break;
    }
    workspace::Workspace now = *state->store().workspace.lock();
    auto meta = launch_prep_testing::attach_meta_for(now, agent->id, &state->settle_latches);
    if (!meta) {
      bench.SkipWithError("no attach metadata");
      break;
    }
    auto prepared = launch_prep::prepare_clone_and_port(*state, agent->id, *meta);
    if (!prepared) {
      bench.SkipWithError(("prepare_clone_and_port: " + prepared.error()).c_str());
      break;
    }

    bench.PauseTiming();
    // The eager job's last steps (restore, spare) end before the next round.
    while (state.use_count() > holders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!lb_forget(*state, agent->id, prepared->working_dir)) {
      bench.SkipWithError("could not remove the agent");
      break;
    }
    bench.ResumeTiming();
  }
  bench.counters["clones/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_agent_ready_eager)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
