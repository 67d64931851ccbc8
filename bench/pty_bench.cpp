// Output of a child in a real terminal: 100 MB that `cat` writes, read
// through the pty session's output pump (whole UTF-8 chunks to a counting
// sink) against the same terminal read by plain reads, the floor a pump can
// reach.
#include <benchmark/benchmark.h>

#include "brief.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/pty/output_pump.hpp"
#include "kit/pty/pty.hpp"

namespace {

constexpr std::uint64_t kBytes = 100'000'000;

struct Started {
  kit::pty::Pair pair;
  kit::pty::Child child;
  kit::pty::Reader reader;
};

// `cat` writing kBytes into a fresh terminal (NUL bytes: no line ending to
// translate, valid UTF-8).
Started start_cat(benchmark::State& state) {
  auto pair = kit::pty::Pair::open({});
  if (!pair) std::abort();
  spawn_gate::Command cmd = spawn_gate::command("sh");
  cmd.args({"-c", "head -c " + std::to_string(kBytes) + " /dev/zero | cat"});
  auto child = pair->start(std::move(cmd));
  if (!child) {
    state.SkipWithError("cannot start cat");
    std::abort();
  }
  pair->release_secondary();
  auto reader = pair->reader();
  if (!reader) std::abort();
  return Started{std::move(*pair), std::move(*child), std::move(*reader)};
}

void BM_pty_pump(benchmark::State& state) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    Started run = start_cat(state);
    std::uint64_t seen = 0;
    pty::pump_output(std::move(run.reader), {.emit =
                                                 [&](std::string_view chunk) {
                                                   seen += chunk.size();
                                                   return true;
                                                 },
                                             .live = std::make_shared<std::atomic<bool>>(true)});
    (void)run.child.wait();
    if (seen != kBytes) state.SkipWithError("short output");
    total += seen;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void BM_pty_read(benchmark::State& state) {
  std::uint64_t total = 0;
  std::string buffer(65536, '\0');
  for (auto _ : state) {
    Started run = start_cat(state);
    std::uint64_t seen = 0;
    for (;;) {
      auto n = run.reader.read(buffer.data(), buffer.size());
      if (!n || *n == 0) break;
      seen += *n;
      benchmark::DoNotOptimize(buffer.data());
    }
    (void)run.child.wait();
    if (seen != kBytes) state.SkipWithError("short output");
    total += seen;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

BENCHMARK(BM_pty_read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(2.0));
BENCHMARK(BM_pty_pump)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(2.0));

}  // namespace

BENCHMARK_MAIN();
