// An agent's file listing (`gui::list_thread_files`: git ls-files read as a
// stream up to 20,001 records, then the ranking against "main") over a git
// work tree of 50,000 files, against the same work as a shell pipeline:
// git ls-files | head | grep -F -i | head.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/sessions/file_listing/file_listing.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 50000;

// A git work tree of 50,000 files in 100 folders, a few named for the query.
struct Tree {
  fs::path root;
  Tree() {
    char pattern[] = "/tmp/vantory-files-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    const std::string q = testing_support::sh_quote(root);
    const std::string make = "cd " + q + " && " + std::string(testing_support::kGit) +
                             " init -q && for d in $(seq -w 0 99); do mkdir src$d && (cd src$d && seq -f 'file%05g.rs' 0 " +
                             std::to_string(kFiles / 100 - 1) +
                             " | xargs touch && touch main_$d.rs); done && touch main Main.md";
    if (std::system(make.c_str()) != 0) std::abort();
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_list_files(benchmark::State& s) {
  struct Sink : enginelog::LineSink {
    bool write_line(std::string_view) override { return true; }
  };
  const auto previous = enginelog::install(std::make_shared<Sink>());
  testing_support::RecordingApp app;
  const std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  {
    workspace::Agent a;
    a.id = "a1";
    a.in_place = true;
    workspace::Project p;
    p.id = "p1";
    p.path = tree().root.string();
    p.agents = {a};
    state->store().workspace.lock()->projects = {p};
  }
  std::size_t results = 0;
  for (auto _ : s) {
    auto got = gui::list_thread_files(*state, "p1", "a1", "main", 500);
    if (!got) s.SkipWithError(got.error().c_str());
    results = got ? got->size() : 0;
    benchmark::DoNotOptimize(got);
  }
  s.counters["results"] = static_cast<double>(results);
  enginelog::install(previous);
}
BENCHMARK(BM_list_files)->Unit(benchmark::kMillisecond);

void BM_git_pipeline(benchmark::State& s) {
  const std::string pipeline = "git -C " + testing_support::sh_quote(tree().root) +
                               " ls-files -z --cached --others --exclude-standard"
                               " | head -z -n 20001 | grep -z -i -F main | head -z -n 500 >/dev/null";
  const std::string line = "bash -c " + testing_support::sh_quote(std::string_view(pipeline));
  for (auto _ : s) {
    if (std::system(line.c_str()) != 0) s.SkipWithError("pipeline failed");
  }
}
BENCHMARK(BM_git_pipeline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
