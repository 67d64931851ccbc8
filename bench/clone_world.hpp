// What the benchmarks of a new agent's clone share: a project of 5,000 small
// files (committed, pushed to a bare origin) in a HOME of the process's own,
// made once; the plain local clone they are measured against; and the
// removal of a round's agent. With LB_LOG set the runs' log lines (DEBUG
// included) go to standard error.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"
#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/creation/launch_prep/testing_meta.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "testing/recording_app.hpp"

namespace clone_bench_world {

namespace fs = std::filesystem;

inline constexpr int kProjectFiles = 5000;

inline std::string cw_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Drops the log lines of the runs.
struct CwQuiet : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

struct World {
  std::shared_ptr<enginelog::LineSink> previous =
      std::getenv("LB_LOG") ? nullptr : enginelog::install(std::make_shared<CwQuiet>());
  store_testing::Home home;
  fs::path base;
  fs::path project;

  World() {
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
    const std::string in = git + "-C " + cw_quote(project) + " ";
    const std::string make = in + "init -q && " + in + "add -A && " + in + "commit -qm tree && " + in + "gc -q && " +
                             git + "init -q --bare " + cw_quote(origin) + " && " + in + "remote add origin " +
                             cw_quote(origin) + " && " + in + "push -q origin main";
    if (std::system(make.c_str()) != 0) std::abort();
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(base, ec);
    enginelog::install(previous);
  }
};

inline World& world() {
  static World made;
  return made;
}

// The workspace file with the one project "p1" named "bench"; false when it
// could not be written.
inline bool put_project(World& w) {
  workspace::Workspace ws;
  workspace::Project project;
  project.id = "p1";
  project.name = "bench";
  project.path = w.project.string();
  ws.projects.push_back(project);
  auto text = workspace_codec::encode(ws);
  if (!text) return false;
  store_testing::put(w.home.primary(), *text);
  return true;
}

// `git clone --local --no-hardlinks` of the project, each round's clone
// removed untimed.
inline void git_clone_local(benchmark::State& state) {
  World& w = world();
  int n = 0;
  for (auto _ : state) {
    const fs::path dest = w.base / "plain" / ("c" + std::to_string(n++));
    const std::string line = "git clone -q --local --no-hardlinks " + cw_quote(w.project) + " " + cw_quote(dest);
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

// Removes the agent from the workspace (saved) and its clone from disk.
inline bool forget_agent(agents_plugin::AppState& state, const std::string& agent_id, const fs::path& clone) {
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

// What a round of agent_ready needs of its caller, untimed: `before` runs
// ahead of each round, `after` once the round's eager job has ended (with the
// folder the agent was prepared in); either answers an error to stop with.
struct RoundHooks {
  std::function<std::string(agents_plugin::AppState&)> before;
  std::function<std::string(agents_plugin::AppState&, const fs::path& working_dir)> after;
};

// Rounds of a new agent made ready to launch in the project: agent_add_impl
// (its record saved, the eager clone started), then prepare_clone_and_port
// until the launch is saved. Between rounds, untimed, the eager job's last
// steps (restore, spare) end and the agent is removed. `spares` makes the
// state's spares service (none: no spare is built).
using SparesFor =
    std::function<std::shared_ptr<launch_prep::Spares>(const std::shared_ptr<agents_plugin::AppState>&)>;
inline void agent_ready(benchmark::State& bench, const SparesFor& spares = {}, const RoundHooks& hooks = {}) {
  World& w = world();
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  app.manage(state);
  state->life_cycle.slots = std::make_shared<launch_prep_testing::RecordingSlotReserver>();
  state->life_cycle.trust = std::make_shared<launch_prep_testing::RecordingTrust>(true);
  state->life_cycle.hooks = std::make_shared<launch_prep_testing::RecordingHooks>(w.base / "hooks.json");
  if (spares) state->life_cycle.spares = spares(state);
  if (!put_project(w)) {
    bench.SkipWithError("encode failed");
    return;
  }

  // The holders of the state between rounds (this function and the application).
  const long holders = state.use_count();
  for (auto _ : bench) {
    if (hooks.before) {
      bench.PauseTiming();
      if (const std::string failed = hooks.before(*state); !failed.empty()) {
        bench.SkipWithError(failed.c_str());
        break;
      }
      bench.ResumeTiming();
    }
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
    while (state.use_count() > holders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (hooks.after) {
      if (const std::string failed = hooks.after(*state, prepared->working_dir); !failed.empty()) {
        bench.SkipWithError(failed.c_str());
        break;
      }
    }
    if (!forget_agent(*state, agent->id, prepared->working_dir)) {
      bench.SkipWithError("could not remove the agent");
      break;
    }
    bench.ResumeTiming();
  }
  bench.counters["clones/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace clone_bench_world
