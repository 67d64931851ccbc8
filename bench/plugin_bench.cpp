// The project heal over a workspace whose folders are all in place (the
// start-up's and the project watcher's common case), against a bare statx of
// the same folders: the heal should cost little more than looking at each
// folder once. Folders live under /var/tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "agents-plugin/workspace_store/project_watch/heal.hpp"

namespace {

namespace fs = std::filesystem;

// `count` project folders with the identities the application stored for them.
struct ProjectFolders {
  fs::path root;
  std::vector<workspace::Project> projects;

  explicit ProjectFolders(int count) {
    std::string pattern = "/var/tmp/vantory-plugin-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    for (int i = 0; i < count; ++i) {
      const fs::path folder = root / ("project-" + std::to_string(i));
      fs::create_directory(folder);
      workspace::Project p;
      p.id = "p" + std::to_string(i);
      p.name = folder.filename().string();
      p.path = folder.string();
      p.identity = project_identity::capture_stat(folder);
      if (!p.identity) std::abort();
      p.agents.emplace_back().id = "a" + std::to_string(i);
      projects.push_back(std::move(p));
    }
  }
  ~ProjectFolders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

ProjectFolders& folders(int count) {
  static ProjectFolders made(count);
  return made;
}

void BM_heal_projects(benchmark::State& state) {
  std::vector<workspace::Project> projects = folders(static_cast<int>(state.range(0))).projects;
  for (auto _ : state) {
    auto records = project_watch::heal_projects(projects);
    benchmark::DoNotOptimize(records.data());
    for (const workspace::Project& p : projects) {
      if (!p.available) {
        state.SkipWithError(("project marked unavailable: " + p.path).c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_heal_projects)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_statx_paths(benchmark::State& state) {
  const std::vector<workspace::Project>& projects = folders(static_cast<int>(state.range(0))).projects;
  for (auto _ : state) {
    for (const workspace::Project& p : projects) {
      struct statx stx {};
      if (::statx(AT_FDCWD, p.path.c_str(), 0, STATX_INO, &stx) != 0) {
        state.SkipWithError(("project marked unavailable: " + p.path).c_str());
        return;
      }
      benchmark::DoNotOptimize(stx.stx_ino);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_statx_paths)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
