// The history index pass against a plain simdjson read of the same files:
// 200 transcripts, 256 MiB in all, of lines as Claude Code writes them.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/history/index.hpp"
#include "engine/history/index_pass.hpp"

namespace {

constexpr int kTranscripts = 200;
constexpr std::uint64_t kTotalBytes = 256ull << 20;

// The generated tree, made once per process and removed at exit.
struct IndexBenchTree {
  std::filesystem::path dir;
  std::filesystem::path root;
  std::vector<std::filesystem::path> files;
  std::uint64_t bytes = 0;

  IndexBenchTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantory-index-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    root = dir / "projects";
    std::mt19937 rng(15);
    const std::uint64_t per_file = kTotalBytes / kTranscripts;
    for (int t = 0; t < kTranscripts; ++t) {
      const std::string cwd = fmt::format("/srv/project-{}", t % 20);
      const std::string session = fmt::format("00000000-0000-4000-8000-{:012x}", t);
      const std::filesystem::path project = root / fmt::format("-srv-project-{}", t % 20);
      std::filesystem::create_directories(project);
      const std::filesystem::path path = project / (session + ".jsonl");
      std::string text = fmt::format(R"({{"type":"queue-operation","operation":"enqueue","timestamp":"2025-03-01T10:00:00.000Z","sessionId":"{}"}})", session) + "\n";
      int n = 0;
      while (text.size() < per_file) {
        const std::size_t body = 200 + rng() % 8000;  // 0.2-8 KiB of text
        std::string words;
        while (words.size() < body) words += "lorem ipsum dolor sit amet, \\\"quoted\\\" and more text ";
        const std::string ts = fmt::format("2025-03-01T10:{:02}:{:02}.{:03}Z", (n / 60) % 60, n % 60, n % 1000);
        if (n % 4 == 0) {
          text += fmt::format(
              R"({{"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"{}","sessionId":"{}","version":"2.1.328","gitBranch":"main","entrypoint":"sdk-cli","type":"user","message":{{"role":"user","content":"{}"}},"uuid":"0b9f4c1e-8a55-4f0e-9d3c-2a7b6e1f0c11","timestamp":"{}"}})",
              cwd, session, words.substr(0, 600), ts);
        } else {
          text += fmt::format(
              R"({{"parentUuid":"0b9f4c1e-8a55-4f0e-9d3c-2a7b6e1f0c11","isSidechain":false,"userType":"external","cwd":"{}","sessionId":"{}","version":"2.1.328","gitBranch":"main","message":{{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet","content":[{{"type":"text","text":"{}"}},{{"type":"tool_use","id":"toolu_1","name":"Bash","input":{{"command":"ls -la","description":"list"}}}}],"stop_reason":"end_turn","usage":{{"input_tokens":10,"output_tokens":20}}}},"type":"assistant","uuid":"5d1e2f3a-0000-4b1c-8d2e-3f4a5b6c7d8e","timestamp":"{}"}})",
              cwd, session, words, ts);
        }
        text += '\n';
        ++n;
      }
      std::ofstream(path, std::ios::binary) << text;
      files.push_back(path);
      bytes += text.size();
    }
  }
  ~IndexBenchTree() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

IndexBenchTree& tree() {
  static IndexBenchTree t;
  return t;
}

void BM_index_pass(benchmark::State& state) {
  IndexBenchTree& t = tree();
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path hist = t.dir / "history";
    std::filesystem::remove_all(hist);
    history::IndexConfig config;
    config.projects_root = t.root;
    config.read_rate = 0;
    auto index = history::HistoryIndex::open(std::make_unique<history::FileIndexStore>(hist), hist / "tmp", config);
    state.ResumeTiming();
    history::index_pass(*index);  // a fresh pass: every file read from byte 0
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.bytes));
}

void BM_simdjson_tree(benchmark::State& state) {
  IndexBenchTree& t = tree();
  simdjson::dom::parser parser;
  std::vector<char> buf;
  for (auto _ : state) {
    std::uint64_t objects = 0;
    for (const auto& path : t.files) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      const off_t size = ::lseek(fd, 0, SEEK_END);
      buf.resize(static_cast<std::size_t>(size) + simdjson::SIMDJSON_PADDING);
      (void)!::pread(fd, buf.data(), static_cast<std::size_t>(size), 0);
      ::close(fd);
      std::size_t at = 0;
      while (at < static_cast<std::size_t>(size)) {
        const char* start = buf.data() + at;
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(size) - at));
        const std::size_t len = lf ? static_cast<std::size_t>(lf - start) : static_cast<std::size_t>(size) - at;
        simdjson::dom::element doc;
        if (parser.parse(start, len, false).get(doc) == simdjson::SUCCESS && doc.is_object()) ++objects;
        at += len + 1;
      }
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.bytes));
}

}  // namespace

BENCHMARK(BM_index_pass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_simdjson_tree)->Unit(benchmark::kMillisecond)->UseRealTime();
