// A new agent made ready from the project's spare, against the plain local
// clone of the same project: each round's spare is built and warmed before it,
// untimed (by the previous round's eager job, or here when none is there);
// then `agent_add_impl` claims it by one rename and `prepare_clone_and_port`
// runs until the launch is saved. Against `git clone --local --no-hardlinks`
// in the same run. The project is a git repository of 5,000 small files with
// a bare origin. Every round checks that the agent's folder is the spare it
// found (its inode).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "agents-plugin/agents/hosts/spares/app_spares.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "bench/clone_world.hpp"

namespace {

namespace fs = std::filesystem;

ino_t sb_inode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void BM_git_clone_local(benchmark::State& state) { clone_bench_world::git_clone_local(state); }
BENCHMARK(BM_git_clone_local)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_agent_ready_spare(benchmark::State& bench) {
  const clone_bench_world::World& w = clone_bench_world::world();
  const auto spare = agents::clone::spare_clone_dir("bench", "p1");
  if (!spare) {
    bench.SkipWithError(spare.error().c_str());
    return;
  }
  ino_t found = 0;
  clone_bench_world::RoundHooks hooks;
  hooks.before = [&](agents_plugin::AppState& state) -> std::string {
    if (sb_inode(*spare) == 0) {
      const auto guard = thread_gate::spare_guard_for(state.gates, "p1");
      spares::maybe_build_spare_at(*guard, false, "p1", w.project, state.gates.cold_builds, *spare);
    }
    found = sb_inode(*spare);
    return found == 0 ? "no spare was built" : "";
  };
  hooks.after = [&](agents_plugin::AppState&, const fs::path& working_dir) -> std::string {
    return sb_inode(working_dir) == found ? "" : "the agent's folder is not the spare";
  };
  bench.counters["files"] = clone_bench_world::kProjectFiles;
  clone_bench_world::agent_ready(
      bench,
      [](const std::shared_ptr<agents_plugin::AppState>& state) { return std::make_shared<spares::AppSpares>(state); },
      hooks);
}
BENCHMARK(BM_agent_ready_spare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
