// A remote agent's relaunch (BM_relaunch: prepare_clone_and_port over a warm
// master with the project's seed plan cached and its configuration
// unchanged: the base probe and the launch batch) against two `bash -s` runs
// of `true` over the same master (BM_two_round_trips), on a loopback sshd of
// the benchmark's own. A relaunch that fails ends the run.
//
// BM_relaunch_beside_large_check: the same relaunch while another project of
// 50,000 folders (an ignored data folder), its plan cached and its branch
// switched since, has its cached plan checked every 10 ms, as its own
// launches and spare passes do. The goal: at most 1.2 times BM_relaunch.
#include <benchmark/benchmark.h>

#include "brief.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/attach.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"
#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/hosts/remote_launch/remote_launch.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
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
  fs::path large;  // the large project's folder, once made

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

  // Makes the large project beside this one once: a repository whose
  // ignored data folder holds 50,000 folders and whose 200 tracked folders
  // were rewritten by a branch switch after its plan was cached. Empty on
  // success, else the failure.
  std::string make_large_project() {
    if (!large.empty()) return {};
    const fs::path folder = sshd.scratch() / "large";
    fs::create_directories(folder);
    const auto git = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv = {"git", "-C", folder.string(), "-c", "user.email=b@b", "-c", "user.name=b"};
      argv.insert(argv.end(), args.begin(), args.end());
      return remote_test::run_program(argv).code == 0;
    };
    const auto write_tracked = [&](std::string_view text) {
      for (int i = 0; i < 200; ++i) {
        const fs::path dir = folder / "src" / std::to_string(i);
        fs::create_directories(dir);
        std::ofstream(dir / "f.txt") << text;
      }
    };
    std::ofstream(folder / ".gitignore") << "data/\n.env*\n";
    write_tracked("a\n");
    if (!git({"init", "-q", "-b", "main"}) || !git({"add", "."}) || !git({"commit", "-qm", "a"}) ||
        !git({"checkout", "-qb", "other"}))
      return "large project: git setup failed";
    write_tracked("b\n");
    if (!git({"commit", "-qam", "b"}) || !git({"checkout", "-q", "main"})) return "large project: git setup failed";
    for (int i = 0; i < 50; ++i)
      for (int j = 0; j < 1000; ++j) fs::create_directories(folder / "data" / std::to_string(i) / std::to_string(j));
    agents::clone::SeedPlanRequest request;
    request.project_key = "large";
    request.project = folder;
    if (!seed_plans::refresh_seed_plan_at(*state, request)) return "large project: no plan";
    if (!git({"checkout", "-q", "other"})) return "large project: branch switch failed";
    large = folder;
    return {};
  }

  // The large project's cached plan, checked as its launches check it.
  bool check_large() {
    return seed_plans::fitting_cached_seed_plan(*state, "large", large, {}, std::nullopt) != nullptr;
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

void BM_relaunch_beside_large_check(benchmark::State& state) {
  SeedBenchHost& h = seed_bench_host();
  if (!h.failed.empty()) {
    state.SkipWithError(h.failed.c_str());
    return;
  }
  testing_support::LogCapture quiet;
  if (std::string err = h.make_large_project(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> checks{0};
  std::atomic<std::int64_t> kept{0};
  std::thread checker([&] {
    while (!stop.load()) {
      if (h.check_large()) kept.fetch_add(1);
      checks.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string err;
  for (auto _ : state) {
    if (err = h.relaunch(); !err.empty()) break;
  }
  stop.store(true);
  checker.join();
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  if (kept.load() != checks.load()) {
    state.SkipWithError("the large project's cached plan was dropped: its checks measured no reuse");
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["checks"] = benchmark::Counter(static_cast<double>(checks.load()), benchmark::Counter::kIsRate);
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
BENCHMARK(BM_relaunch_beside_large_check)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(bench_brief::min_time(3.0));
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
