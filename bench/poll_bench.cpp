// The disk-usage walk of a clone: disk::walk_usage_tree over a generated tree
// of 200,000 entries (an ordinary source part, a node_modules, a .git, build
// caches and symbolic links) against std::filesystem's
// recursive_directory_iterator over the same tree (links not followed),
// summing the same sizes. Both count entries per second; each stops with an
// error when its totals differ from the tree's. The tree is made once in the
// temporary directory and removed at the end.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agents-plugin/history_and_disk/disk/walks.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 2000;       // folders of files
constexpr int kFilesPerDir = 98;  // plus one link each, and the folder itself

// <tmp>/poll-bench-<pid>/<area>/<i>/f<j>, areas "src", "node_modules/pkg",
// ".git/objects", "app/target"; each folder also holds a link to the root.
struct Tree {
  fs::path root = fs::temp_directory_path() / fmt::format("poll-bench-{}", ::getpid());
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;        // every regular file
  std::uint64_t cache_bytes = 0;  // those under app/target
  Tree() {
    static constexpr const char* kAreas[] = {"src", "node_modules/pkg", ".git/objects", "app/target"};
    fs::create_directory(root);  // the root itself is not an entry of the walk
    for (const char* area : kAreas) {
      fs::path p = root;
      for (const auto& part : fs::path(area)) {
        p /= part;
        if (fs::create_directory(p)) ++entries;
      }
    }
    for (int i = 0; i < kDirs; ++i) {
      const bool cache = i % 4 == 3;
      const fs::path dir = root / kAreas[i % 4] / std::to_string(i);
      fs::create_directory(dir);
      ++entries;
      for (int j = 0; j < kFilesPerDir; ++j) {
        const std::string text = fmt::format("// file {} of folder {}\n", j, i);
        std::ofstream(dir / fmt::format("f{}.js", j), std::ios::binary) << text;
        bytes += text.size();
        if (cache) cache_bytes += text.size();
        ++entries;
      }
      fs::create_directory_symlink(root, dir / "up");
      ++entries;
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

void BM_walk_usage_tree(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    disk::UsageWalk walk;  // cutoff 0: every file is newer
    walk.cancel = [] { return false; };
    disk::walk_usage_tree(walk, t.root);
    if (walk.entries_seen != t.entries || walk.diverged_bytes != t.bytes || walk.cache_bytes != t.cache_bytes) {
      state.SkipWithError(fmt::format("walk saw {} entries, {} bytes, {} cache bytes of {}, {}, {}", walk.entries_seen,
                                      walk.diverged_bytes, walk.cache_bytes, t.entries, t.bytes, t.cache_bytes)
                              .c_str());
      break;
    }
    benchmark::DoNotOptimize(walk.diverged_bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.entries));
}
BENCHMARK(BM_walk_usage_tree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_fs_recursive(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    std::uint64_t entries = 0, bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(t.root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      ++entries;
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) bytes += it->file_size(ec);
    }
    if (ec || entries != t.entries || bytes != t.bytes) {
      state.SkipWithError(fmt::format("iterator saw {} entries, {} bytes of {}, {}", entries, bytes, t.entries, t.bytes)
                              .c_str());
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.entries));
}
BENCHMARK(BM_fs_recursive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
