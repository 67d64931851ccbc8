// A new agent made ready to launch, against the plain local clone of the same
// project: `agent_add_impl` (its record saved, the eager clone started), then
// `prepare_clone_and_port` (which waits for the eager clone under the agent's
// clone guard, seeds the clone and records the launch) until the launch is
// saved; against `git clone --local --no-hardlinks` of the project. The
// project is a git repository of 5,000 small files with a bare origin, on the
// file system that holds the temporary folder. With LB_LOG set the runs'
// log lines (DEBUG included) go to standard error, with each step's time.
#include <benchmark/benchmark.h>

#include "bench/clone_world.hpp"

namespace {

void BM_git_clone_local(benchmark::State& state) { clone_bench_world::git_clone_local(state); }
BENCHMARK(BM_git_clone_local)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_agent_ready_eager(benchmark::State& bench) { clone_bench_world::agent_ready(bench); }
BENCHMARK(BM_agent_ready_eager)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
