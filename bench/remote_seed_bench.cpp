// A remote agent's relaunch (BM_relaunch: prepare_clone_and_port over a warm
// master with the project's seed plan cached and its configuration
// unchanged: the base probe and the launch batch) against two `bash -s` runs
// of `true` over the same master (BM_two_round_trips), on a loopback sshd of
// the benchmark's own. A relaunch that fails ends the run.
#include <benchmark/benchmark.h>

#include "brief.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/agents/host_links/attach.hpp"
#include "agents-plugin/agents/launch_prep/launch_prep.hpp"
#include "agents-plugin/agents/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/remote_launch/remote_launch.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/store/store.hpp"
#include "bench/origin_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace {

namespace fs = std::filesystem;

struct SeedBenchHost {
  remote_test::LoopbackSshd sshd;
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state;
  std::optional<transport::Transport> box;
  std::string failed;

  SeedBenchHost() {
    if (!sshd.unavailable().empty()) {
      failed = sshd.unavailable();
      return;
    }
    const fs::path folder = bench_support::make_origin_and_project(sshd.scratch(), failed);
    if (folder.empty()) return;

    state = agents_plugin::AppState::make(app);
    state->life_cycle.slots = std::make_shared<launch_prep_testing::RecordingSlotReserver>();
    state->life_cycle.remote = std::make_shared<remote_launch::RemoteLaunchService>();
    {
      auto guard = store::lock_for_write(state->store(), *state);
      if (!guard) {
        failed = "no store";
        return;
      }
      workspace::Project p;
      p.id = "p";
      p.name = "p";
      p.path = folder.string();
      workspace::Agent a;
      a.id = "a1";
      a.label = "a1";
      a.host_id = "h1";
      p.agents = {a};
      workspace::Host h;
      h.id = "h1";
      h.alias = "box";
      h.remote_base_root = (sshd.home() / ".vantory").string();
      guard->workspace().projects = {p};
      guard->workspace().hosts = {h};
      if (!store::save(*guard)) {
        failed = "store not saved";
        return;
      }
    }
    if (auto first = relaunch(); !first.empty()) {
      failed = "first launch: " + first;
      return;
    }
    auto meta = host_links::resolve_attach_meta(*state, "a1");
    if (!meta || !meta->host) {
      failed = "no attach facts";
      return;
    }
    box = transport::Transport::ssh(meta->host->ssh_target, meta->host->control_path);
  }

  // Empty on success, else the failure.
  std::string relaunch() {
    auto meta = host_links::resolve_attach_meta(*state, "a1");
    if (!meta) return meta.error();
    auto prepared = launch_prep::prepare_clone_and_port(*state, "a1", *meta);
    return prepared ? std::string() : prepared.error();
  }
};

std::unique_ptr<SeedBenchHost> seed_bench_instance;

SeedBenchHost& seed_bench_host() {
  if (!seed_bench_instance) seed_bench_instance = std::make_unique<SeedBenchHost>();
  return *seed_bench_instance;
}

void BM_relaunch(benchmark::State& state) {
  SeedBenchHost& h = seed_bench_host();
  if (!h.failed.empty()) {
    state.SkipWithError(h.failed.c_str());
    return;
  }
  testing_support::LogCapture quiet;
  for (auto _ : state) {
    if (std::string err = h.relaunch(); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_two_round_trips(benchmark::State& state) {
  SeedBenchHost& h = seed_bench_host();
  if (!h.failed.empty()) {
    state.SkipWithError(h.failed.c_str());
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      auto ran = remote_seed::run_remote_script(*h.box, "true\n");
      if (!ran || ran->exit_code != 0) {
        state.SkipWithError("bash -s of true failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_relaunch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));
BENCHMARK(BM_two_round_trips)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  seed_bench_instance.reset();
  benchmark::Shutdown();
  return 0;
}
