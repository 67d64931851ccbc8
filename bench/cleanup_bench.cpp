// The local current-directory scan over this user's processes with 500
// sleeping children of the benchmark among them (BM_scan_cwds_local) against
// a plain process listing of the same user, `ps -ww -U <uid> -o pid=,args=`
// run by the probe runner (BM_ps_listing), in the same run. Both count
// processes listed per second; the scan must keep at least the listing's rate.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/fleet/fleet.hpp"
#include "engine/fleet/scans.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kChildren = 500;

// 500 `sleep`s, each in a folder of its own below <tmp>/cleanup-bench-<pid>;
// killed and reaped by pid at the end.
struct Sleepers {
  fs::path root = fs::temp_directory_path() / fmt::format("cleanup-bench-{}", ::getpid());
  std::vector<pid_t> pids;
  Sleepers() {
    for (int i = 0; i < kChildren; ++i) {
      const fs::path dir = root / fmt::format("clone-{}", i);
      fs::create_directories(dir);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
      const char* argv[] = {"sleep", "3600", nullptr};
      pid_t pid = -1;
      if (::posix_spawnp(&pid, "sleep", &actions, nullptr, const_cast<char**>(argv), environ) == 0) pids.push_back(pid);
      posix_spawn_file_actions_destroy(&actions);
    }
  }
  ~Sleepers() {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Sleepers& sleepers() {
  static const Sleepers s;
  return s;
}

void BM_scan_cwds_local(benchmark::State& state) {
  const Sleepers& s = sleepers();
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto rows = fleet::scan_cwds_local();
    if (!rows || rows->size() < s.pids.size()) {
      state.SkipWithError("the scan gave no answer or missed the sleepers");
      break;
    }
    listed += rows->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(listed));
}

void BM_ps_listing(benchmark::State& state) {
  const Sleepers& s = sleepers();
  const std::vector<std::string> args{"-ww", "-U", std::to_string(::getuid()), "-o", "pid=,args="};
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto out = fleet::bounded_output_checked("ps", args, std::chrono::seconds(10), fleet::ExitRule::must_be_zero);
    if (!out) {
      state.SkipWithError("ps gave no listing");
      break;
    }
    const auto lines = static_cast<std::size_t>(std::count(out->begin(), out->end(), '\n'));
    if (lines < s.pids.size()) {
      state.SkipWithError("ps missed the sleepers");
      break;
    }
    listed += lines;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(listed));
}

BENCHMARK(BM_scan_cwds_local)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ps_listing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
