// One 4 MiB hydrate page of a 64 MiB transcript (read, record test, capped
// encode of the `hydrated` frame, with warm checkpoints) against the plain
// baseline of reading the same bytes and parsing every line with simdjson.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <simdjson.h>
#include <string>

#include "engine/hydrate/page.hpp"
#include "engine/protocol/server_msg.hpp"
#include "engine/server/conn/encode.hpp"
#include "testing/files.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kTranscriptBytes = 64ULL * 1024 * 1024;
constexpr std::uint64_t kPageEnd = 40ULL * 1024 * 1024 + 12'345;  // inside a line: the page's start moves too

// A transcript of records from 0.2 to 8 KiB, shaped like Claude Code's lines.
class Transcript {
 public:
  Transcript() {
    char pattern[] = "/tmp/vantory-history-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    path_ = dir_ / "session.jsonl";
    std::mt19937 rng(42);
    std::string text;
    text.reserve(kTranscriptBytes + 16'384);
    int n = 0;
    while (text.size() < kTranscriptBytes) {
      const std::size_t body = 120 + rng() % (8 * 1024 - 200);
      std::string content;
      content.reserve(body);
      while (content.size() < body) {
        content += "Reading /srv/app/src/module_" + std::to_string(rng() % 1000) + ".cpp: \\\"line\\\"\\n\\t";
      }
      text += "{\"parentUuid\":\"" + std::to_string(n) + "\",\"isSidechain\":false,\"type\":\"assistant\","
              "\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" + content +
              "\"}],\"usage\":{\"input_tokens\":" + std::to_string(rng() % 100'000) + ",\"output_tokens\":12}},"
              "\"cwd\":\"/srv/app\",\"sessionId\":\"5f0c7d2e-8a1b-4c3d-9e4f-6a7b8c9d0e1f\"}\n";
      ++n;
    }
    testing_support::spill(path_, text);
  }
  ~Transcript() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path dir_;
  fs::path path_;
};

const Transcript& transcript() {
  static const Transcript t;
  return t;
}

// Minor page faults of this process so far.
std::int64_t minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Page faults per iteration, a counter of the run.
void count_faults(benchmark::State& state, std::int64_t before) {
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minor_faults() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_hydrate_page(benchmark::State& state) {
  const auto& path = transcript().path();
  hydrate::CheckpointCache cache;
  (void)hydrate::read_window(path, hydrate::kWindowBudget, kPageEnd, cache);  // warm the checkpoints
  std::uint64_t bytes = 0;
  const std::int64_t faults = minor_faults();
  for (auto _ : state) {
    auto window = hydrate::read_window(path, hydrate::kWindowBudget, kPageEnd, cache);
    if (!window) {
      state.SkipWithError("read failed");
      return;
    }
    bytes += kPageEnd - window->window_start;
    protocol::Hydrated hydrated{.session_id = "5f0c7d2e-8a1b-4c3d-9e4f-6a7b8c9d0e1f",
                                .records = std::move(window->records),
                                .skipped = window->skipped,
                                .elided = window->elided,
                                .window_start = window->window_start,
                                .corr = "1-1"};
    const protocol::ServerMsg msg = std::move(hydrated);
    auto frame = protocol::encode_envelope_capped("agent-1", msg, server::kHydrateFrameCap);
    benchmark::DoNotOptimize(frame);
  }
  count_faults(state, faults);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_hydrate_page)->Unit(benchmark::kMillisecond);

// The page alone, without the encode: what the record test costs.
void BM_hydrate_window(benchmark::State& state) {
  const auto& path = transcript().path();
  hydrate::CheckpointCache cache;
  (void)hydrate::read_window(path, hydrate::kWindowBudget, kPageEnd, cache);
  std::uint64_t bytes = 0;
  const std::int64_t faults = minor_faults();
  for (auto _ : state) {
    auto window = hydrate::read_window(path, hydrate::kWindowBudget, kPageEnd, cache);
    if (!window) {
      state.SkipWithError("read failed");
      return;
    }
    bytes += kPageEnd - window->window_start;
    benchmark::DoNotOptimize(window);
  }
  count_faults(state, faults);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_hydrate_window)->Unit(benchmark::kMillisecond);

// The capped encode alone, of the same page read once.
void BM_hydrate_encode(benchmark::State& state) {
  const auto& path = transcript().path();
  hydrate::CheckpointCache cache;
  auto window = hydrate::read_window(path, hydrate::kWindowBudget, kPageEnd, cache);
  if (!window) {
    state.SkipWithError("read failed");
    return;
  }
  const std::uint64_t page = kPageEnd - window->window_start;
  const protocol::ServerMsg msg = protocol::Hydrated{.session_id = "5f0c7d2e-8a1b-4c3d-9e4f-6a7b8c9d0e1f",
                                                     .records = std::move(window->records),
                                                     .skipped = window->skipped,
                                                     .elided = window->elided,
                                                     .window_start = window->window_start,
                                                     .corr = "1-1"};
  std::uint64_t bytes = 0;
  const std::int64_t faults = minor_faults();
  for (auto _ : state) {
    auto frame = protocol::encode_envelope_capped("agent-1", msg, server::kHydrateFrameCap);
    if (!std::holds_alternative<server::capped::Frame>(frame)) {
      state.SkipWithError("encode failed");
      return;
    }
    benchmark::DoNotOptimize(frame);
    bytes += page;
  }
  count_faults(state, faults);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_hydrate_encode)->Unit(benchmark::kMillisecond);

void BM_simdjson_page(benchmark::State& state) {
  const auto& path = transcript().path();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  const std::uint64_t start = kPageEnd - hydrate::kWindowBudget;
  std::string buf(hydrate::kWindowBudget, '\0');
  simdjson::dom::parser parser;
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
  for (auto _ : state) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(start));
    if (n <= 0) {
      state.SkipWithError("read failed");
      break;
    }
    std::string_view rest(buf.data(), static_cast<std::size_t>(n));
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      const std::string_view line = rest.substr(0, lf);
      simdjson::dom::element doc;
      if (parser.parse(line.data(), line.size()).get(doc) == simdjson::SUCCESS) ++objects;
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
    bytes += static_cast<std::uint64_t>(n);
  }
  benchmark::DoNotOptimize(objects);
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_simdjson_page)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
