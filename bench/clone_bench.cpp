// Making an agent's clone of a project with a large dependency folder: the
// copy leaves node_modules out, so it should cost about what copying the rest
// of the tree costs. The benchmarks count the files of the finished copy
// (20,000), on the file system that holds the temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agents-plugin/clone/create.hpp"
#include "engine/enginelog/enginelog.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTreeFiles = 20000;        // outside node_modules
constexpr int kDependencyFiles = 30000;  // in node_modules

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Drops the log lines of the runs.
struct Quiet : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

// `files` small files in folders of 100 below `root`.
void fill(const fs::path& root, int files, const std::string& stem) {
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / (stem + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  }
}

// The project folder, the same folder as a git repository (node_modules
// ignored, its objects packed), and the tree without node_modules, made once
// for the process.
struct Trees {
  fs::path base;
  fs::path project;
  fs::path repository;
  fs::path lean;
  std::shared_ptr<enginelog::LineSink> previous;

  Trees() {
    previous = enginelog::install(std::make_shared<Quiet>());
    std::string pattern = (fs::temp_directory_path() / "vantory-clone-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = pattern;
    project = base / "project";
    repository = base / "repository";
    lean = base / "lean";
    fill(project / "src", kTreeFiles, "d");
    fill(project / "node_modules", kDependencyFiles, "pkg");
    std::ofstream(project / ".gitignore") << "node_modules/\n";
    const std::string git =
        "git -c user.name=b -c user.email=b@example.com -c init.defaultBranch=main -c gc.auto=0 -C " + q(repository);
    const std::string make = "cp -R " + q(project) + " " + q(repository) + " && " + git + " init -q && " + git +
                             " add -A && " + git + " commit -qm tree && " + git + " gc -q && cp -R " + q(project) +
                             " " + q(lean) + " && rm -rf " + q(lean / "node_modules");
    if (std::system(make.c_str()) != 0) std::abort();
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

// create_clone of `source` into fresh paths, the published clone removed
// outside the timing.
void clone_rounds(benchmark::State& state, const fs::path& source) {
  const fs::path clones = trees().base / "clones";
  int n = 0;
  for (auto _ : state) {
    const fs::path clone = clones / ("c" + std::to_string(n++));
    if (!agents::clone::create_clone(source, clone, agents::clone::CloneMode::Eager)) {
      state.SkipWithError("create_clone failed");
      break;
    }
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(clone, ec);
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(kTreeFiles, benchmark::Counter::kIsIterationInvariantRate);
}

// The copy: the selective walk leaves node_modules out.
void BM_clone_copy(benchmark::State& state) { clone_rounds(state, trees().project); }
BENCHMARK(BM_clone_copy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same project as a git repository: the copy, then the isolation and the
// reset onto its branch (which reads every file once when cp made the copy).
void BM_clone_copy_git(benchmark::State& state) { clone_rounds(state, trees().repository); }
BENCHMARK(BM_clone_copy_git)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_cp_reflink(benchmark::State& state) {
  Trees& t = trees();
  int n = 0;
  for (auto _ : state) {
    const fs::path copy = t.base / "copies" / ("c" + std::to_string(n++));
    fs::create_directories(copy.parent_path());
    if (std::system(("cp -R --reflink=auto " + q(t.lean) + " " + q(copy)).c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(copy, ec);
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(kTreeFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_cp_reflink)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
