// The close verdict of an agent's clean clone of a 20,000-file project, with
// no `gh` on PATH and nothing to lose (noWork: every tracked file compared
// byte for byte with the project's), against `git status --porcelain` in the
// same clone, which only compares file status with git's index.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "agents-plugin/clones/sides/close_verdict/close_verdict.hpp"
#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "engine/enginelog/enginelog.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20000;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Drops the log lines of the runs.
struct Quiet : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

// A project of `kFiles` small files in folders of 100, committed, and its
// clone, made once for the process.
struct Trees {
  fs::path base;
  fs::path project;
  fs::path clone;
  std::shared_ptr<enginelog::LineSink> previous;

  Trees() {
    previous = enginelog::install(std::make_shared<Quiet>());
    std::string pattern = (fs::temp_directory_path() / "vantory-close-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = pattern;
    project = base / "project";
    clone = base / "clone";
    for (int i = 0; i < kFiles; ++i) {
      const fs::path dir = project / "src" / ("d" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "line " << i << "\n";
    }
    const std::string git =
        "git -c user.name=b -c user.email=b@example.com -c init.defaultBranch=main -c gc.auto=0 -C " + q(project);
    if (std::system((git + " init -q && " + git + " add -A && " + git + " commit -qm tree").c_str()) != 0)
      std::abort();
    if (!agents::clone::create_clone(project, clone, agents::clone::CloneMode::Eager)) std::abort();
    // Each run starts from an up-to-date index, as a clone at rest has.
    if (std::system(("git -C " + q(clone) + " status --porcelain >/dev/null").c_str()) != 0) std::abort();
    // gh absent: PATH holds git alone.
    const fs::path bin = base / "bin";
    fs::create_directories(bin);
    if (std::system(("ln -s \"$(command -v git)\" " + q(bin / "git")).c_str()) != 0) std::abort();
    ::setenv("PATH", bin.c_str(), 1);
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(base, ec);
    enginelog::install(previous);
  }
};

Trees& trees() {
  static Trees made;
  return made;
}

void BM_close_verdict(benchmark::State& state) {
  Trees& t = trees();
  for (auto _ : state) {
    const auto verdict = agents::clone::assess_close_verdict(t.clone, t.project, {});
    if (!std::holds_alternative<agents::clone::CloseCase::NoWork>(verdict.close_case.outcome)) {
      state.SkipWithError("the clone is not noWork");
      break;
    }
  }
  state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_close_verdict)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_git_status(benchmark::State& state) {
  Trees& t = trees();
  for (auto _ : state) {
    const auto status = agents::clone::git_stdout_raw(t.clone, {"status", "--porcelain"});
    if (!status || !status->empty()) {
      state.SkipWithError("git status failed or the clone is not clean");
      break;
    }
  }
  state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_git_status)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
