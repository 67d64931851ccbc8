// The disk-usage walk's folder size: disk::dir_size over a tree of 100,000
// small files (BM_dir_size) against `du -sb` of the same tree with its output
// read (BM_du). Both count files per second; the tree is made once in the
// temporary directory and removed at the end. Rates are by wall-clock time, du
// running in a process of its own.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agents-plugin/history_and_disk/disk/walks.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 100;
constexpr int kFiles = kDirs * kFilesPerDir;

// <tmp>/disk-bench-<pid>/d<i % 10>/<i>/f<j>: a few bytes each, as a source tree's.
struct Tree {
  fs::path root = fs::temp_directory_path() / fmt::format("disk-bench-{}", ::getpid());
  std::uint64_t bytes = 0;
  Tree() {
    for (int i = 0; i < kDirs; ++i) {
      const fs::path dir = root / fmt::format("d{}", i % 10) / std::to_string(i);
      fs::create_directories(dir);
      for (int j = 0; j < kFilesPerDir; ++j) {
        const std::string text = fmt::format("// file {} of folder {}\n", j, i);
        std::ofstream(dir / fmt::format("f{}.txt", j), std::ios::binary) << text;
        bytes += text.size();
      }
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

void BM_dir_size(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    const std::uint64_t size = disk::dir_size(t.root);
    if (size != t.bytes) {
      state.SkipWithError(fmt::format("dir_size gave {} of {} bytes", size, t.bytes).c_str());
      break;
    }
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_dir_size)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_du(benchmark::State& state) {
  const Tree& t = tree();
  const std::string command = fmt::format("du -sb '{}'", t.root.string());
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) {
      state.SkipWithError("du did not start");
      break;
    }
    std::string text;
    char buffer[256];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    const int status = ::pclose(out);
    // du counts the folders' own sizes as well: at least the files' bytes.
    if (status != 0 || std::stoull(text) < t.bytes) {
      state.SkipWithError(fmt::format("du answered {:?} with status {}", text, status).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_du)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
