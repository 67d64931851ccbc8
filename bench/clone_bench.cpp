// Making an agent's clone of a project with a large dependency folder: the
// copy leaves node_modules out, so it should cost about what copying the rest
// of the tree costs. The copy benchmarks count the files of the finished copy
// (20,000), on the file system that holds the temporary folder. And the file
// fingerprint of the clone's baseline against libsodium's short hash of the
// same bytes in memory.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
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

// A 256 MiB file in the page cache, and the same bytes in memory, made once
// for the process when a fingerprint benchmark first asks.
struct BigFile {
  static constexpr std::size_t kSize = std::size_t{256} << 20;
  fs::path dir;
  fs::path path;
  std::string bytes;

  BigFile() {
    std::string pattern = (fs::temp_directory_path() / "vantory-fingerprint-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    path = dir / "big.bin";
    bytes.resize(kSize);
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(bytes.data() + i, &x, 8);
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!agents::clone::file_fingerprint(path)) std::abort();  // read once: in the cache from here on
  }
  ~BigFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BigFile& big_file() {
  static BigFile made;
  return made;
}

// The clone fingerprint of a file: SipHash-1-3 over its size and content,
// read in 64 KiB chunks.
void BM_file_fingerprint(benchmark::State& state) {
  BigFile& f = big_file();
  for (auto _ : state) {
    auto fingerprint = agents::clone::file_fingerprint(f.path);
    if (!fingerprint) {
      state.SkipWithError("file_fingerprint failed");
      break;
    }
    benchmark::DoNotOptimize(*fingerprint);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(BigFile::kSize));
}
BENCHMARK(BM_file_fingerprint)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: libsodium's short hash (SipHash-2-4) of the same bytes
// already in memory.
void BM_shorthash(benchmark::State& state) {
  BigFile& f = big_file();
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  unsigned char key[crypto_shorthash_KEYBYTES] = {};
  for (auto _ : state) {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(f.bytes.data()), f.bytes.size(), key);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(BigFile::kSize));
}
BENCHMARK(BM_shorthash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
