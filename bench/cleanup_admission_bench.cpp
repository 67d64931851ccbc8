// The footprint test over a scan's process directories against one
// realpath(3) per directory, the floor of any test that resolves every path.
// 10,000 real directories: 8 of 10 literally inside the clone that the
// footprint removes, 1 of 10 outside it, 1 of 10 inside it through a link.
// A scan tests them against one footprint with a `FootprintCover`
// (BM_footprint_covers); BM_footprint_covers_each builds none.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents-plugin/clones/removal/cleanup/footprint_tests.hpp"
#include "agents-plugin/clones/removal/cleanup/scratch.hpp"

namespace {

namespace fs = std::filesystem;

// The directories on disk, the footprint to test against, and the paths as a scan would report
// them. The destructor removes the whole tree.
struct Scan {
  fs::path dir;
  cleanup::Footprint footprint;
  std::vector<std::string> paths;

  Scan() {
    std::string templ = (fs::temp_directory_path() / "vantory-cleanup-bench-XXXXXX").string();
    // mkdtemp writes the chosen name into `templ`. The canonical form resolves any link in the
    // temporary path, which leaves `via` as the only link in the paths below.
    dir = fs::canonical(::mkdtemp(templ.data()));
    const fs::path clones = dir / "clones" / "p";
    const fs::path clone = clones / "clone1";
    fs::create_directories(clone);
    fs::create_directories(dir / "out");
    // `via` stands for clones/p, so via/clone1/d9 and clones/p/clone1/d9 are one directory.
    fs::create_directory_symlink(clones, dir / "via");
    footprint = cleanup::Footprint{"local", {{clone.string(), false}}, "p1", cleanup::scratch_siblings(clone.string())};
    for (int i = 0; i < 10'000; ++i) {
      const std::string name = "d" + std::to_string(i);
      // Remainders 0 to 7 take the default case: 8,000 paths inside, 1,000 outside and 1,000
      // through the link.
      switch (i % 10) {
        case 8:
          fs::create_directories(dir / "out" / name / "src");
          paths.push_back((dir / "out" / name / "src").string());
          break;
        case 9:
          fs::create_directories(clone / name);
          // Recorded under the link's spelling, so comparing text with the clone's path does not
          // match; the link has to be resolved.
          paths.push_back((dir / "via" / "clone1" / name).string());
          break;
        default:
          fs::create_directories(clone / name / "src");
          paths.push_back((clone / name / "src").string());
      }
    }
  }
  ~Scan() {
    std::error_code ec;
    // The error code overload reports a failure without throwing from the destructor.
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, ahead of that benchmark's timed loop, then shared by all three and
// removed at exit.
Scan& scan() {
  static Scan s;
  return s;
}

void BM_footprint_covers(benchmark::State& state) {
  Scan& s = scan();
  std::size_t covered = 0;
  for (auto _ : state) {
    // Built anew in each iteration, so its cost is spread over the 10,000 paths of one scan.
    cleanup::FootprintCover cover(s.footprint);
    for (const std::string& p : s.paths) covered += cover.covers(p) ? 1 : 0;
  }
  benchmark::DoNotOptimize(covered);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.paths.size()));
  // The average for one pass: 9,000 when the linked paths count as inside.
  state.counters["covered"] = static_cast<double>(covered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_footprint_covers);

void BM_footprint_covers_each(benchmark::State& state) {
  Scan& s = scan();
  std::size_t covered = 0;
  for (auto _ : state)
    for (const std::string& p : s.paths) covered += cleanup::footprint_covers(s.footprint, p) ? 1 : 0;
  benchmark::DoNotOptimize(covered);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.paths.size()));
}
BENCHMARK(BM_footprint_covers_each);

void BM_realpath(benchmark::State& state) {
  Scan& s = scan();
  std::size_t resolved = 0;
  for (auto _ : state) {
    for (const std::string& p : s.paths) {
      // Given a null buffer, realpath allocates the result, so each path's time includes an
      // allocation and its release.
      char* r = ::realpath(p.c_str(), nullptr);
      resolved += r != nullptr ? 1 : 0;
      ::free(r);
    }
  }
  benchmark::DoNotOptimize(resolved);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.paths.size()));
}
BENCHMARK(BM_realpath);

}  // namespace

BENCHMARK_MAIN();
