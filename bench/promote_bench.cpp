// An agent's files promoted into its project (`promote_files_to_project`:
// contained walks, link checks, unchanged checks and replacing copies) against
// a plain std::filesystem copy of the same list: 10,000 small files in 100
// folders plus 100 links, the project holding half of the files, changed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/threads/promotion/project_copy.hpp"
#include "engine/enginelog/enginelog.hpp"

namespace {

namespace fs = std::filesystem;

// With one link per folder, the list to promote comes to 100 * 100 + 100 = 10,100 entries.
constexpr int kFolders = 100;
constexpr int kPerFolder = 100;

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The clone with its files and links, and the list to promote.
struct Tree {
  fs::path root;
  fs::path clone;
  std::vector<std::string> rels;
  Tree() {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    // /dev/shm is held in memory, which keeps disk speed out of both timings.
    char pattern[] = "/dev/shm/vantory-promote-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    clone = root / "clone";
    for (int d = 0; d < kFolders; ++d) {
      const std::string dir = fmt::format("src{:02}", d);
      fs::create_directories(clone / dir);
      for (int f = 0; f < kPerFolder; ++f) {
        const std::string rel = fmt::format("{}/file{:03}.txt", dir, f);
        write_file(clone / rel, fmt::format("agent's content of {}\n", rel));
        rels.push_back(rel);
      }
      const std::string link = dir + "/latest";
      // The target is relative to the link's own folder, so src07/latest resolves to
      // src07/file000.txt inside the clone.
      fs::create_symlink("file000.txt", clone / link);
      rels.push_back(link);
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A fresh project holding every second file with other bytes.
  fs::path fresh_project() const {
    const fs::path project = root / "project";
    std::error_code ec;
    // The last iteration's results go first, so each iteration meets the same half-filled project.
    // The error_code overload does not throw.
    fs::remove_all(project, ec);
    // A folder takes 101 places in `rels`, so the parity shifts from one to the next: src00 gets
    // file000, file002 and so on, src01 gets file001, file003 and so on, 50 each. The link of
    // src00 sits at index 100 and must be skipped, or a regular file would take its name; that of
    // src01, at 201, is not reached.
    for (std::size_t i = 0; i < rels.size(); i += 2) {
      if (rels[i].ends_with("latest")) continue;
      fs::create_directories((project / rels[i]).parent_path());
      write_file(project / rels[i], "the project's older content\n");
    }
    fs::create_directories(project);
    return project;
  }
};

// Built on the first call and shared by both benchmarks, so they work from the same clone; removed
// at exit.
Tree& tree() {
  static Tree t;
  return t;
}

struct QuietLog {
  struct Sink : enginelog::LineSink {
    bool write_line(std::string_view) override { return true; }
  };
  // Installing the silent sink yields the one to put back, which the destructor reinstalls.
  std::shared_ptr<enginelog::LineSink> previous = enginelog::install(std::make_shared<Sink>());
  ~QuietLog() { enginelog::install(previous); }
};

void BM_promote_files(benchmark::State& s) {
  const QuietLog quiet;
  Tree& t = tree();
  for (auto _ : s) {
    // Rebuilding the project is left out of the time; only the promotion counts.
    s.PauseTiming();
    const fs::path project = t.fresh_project();
    s.ResumeTiming();
    const auto results = promotion::promote_files_to_project(project.string(), t.clone.string(), t.rels);
    for (const auto& r : results)
      if (!r.ok) s.SkipWithError(("promotion failed: " + r.rel).c_str());
    benchmark::DoNotOptimize(results.data());
  }
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(t.rels.size()));
}
BENCHMARK(BM_promote_files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_fs_copy(benchmark::State& s) {
  Tree& t = tree();
  for (auto _ : s) {
    s.PauseTiming();
    const fs::path project = t.fresh_project();
    s.ResumeTiming();
    for (const std::string& rel : t.rels) {
      const fs::path dest = project / rel;
      fs::create_directories(dest.parent_path());
      // Half of the destinations exist, and without overwrite_existing the copy would throw on
      // them. copy_file follows links, so each `latest` arrives as a regular file with the bytes
      // of file000.txt.
      fs::copy_file(t.clone / rel, dest, fs::copy_options::overwrite_existing);
    }
  }
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(t.rels.size()));
}
BENCHMARK(BM_fs_copy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
