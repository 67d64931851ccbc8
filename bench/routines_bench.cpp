// The command runner's pane rendering: command_run::rendered_lines over 8 MiB
// of recorded build output in which progress lines are redrawn with carriage
// returns (BM_rendered_lines; BM_rendered_lines_avx2 reads no wider than
// AVX2, as most desktops do), against splitting the same bytes at line feeds
// with memchr (BM_memchr_lines). Both count bytes per second; each errs when
// it finds a different number of lines than the text holds.
#include <cstring>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agents-plugin/hosts_and_terminals/command_run/routines.hpp"

namespace {

constexpr std::size_t kBytes = 8u << 20;

// A build as a pane recorded it: each step's progress line redrawn in place
// with "\r" (ninja's and cargo's status line), a compiler warning now and
// then, the linker's lines, and a test runner's spinner with a backspace.
struct Recording {
  std::string text;
  std::size_t lines = 0;
};

const Recording& recording() {
  static const Recording r = [] {
    Recording out;
    std::size_t step = 0;
    while (out.text.size() < kBytes) {
      const std::size_t total = 1500;
      for (std::size_t k = 0; k < 40; ++k, ++step) {
        out.text += fmt::format("[{}/{}] Building CXX object agents-plugin/hosts_and_terminals/tmux/"
                                "CMakeFiles/vantory_tmux.dir/unit_{}.cpp.o\r",
                                step % total + 1, total, step);
      }
      out.text += "\x1b[K\n";
      out.text += fmt::format("/src/agents-plugin/clones/clone/seed_{}.cpp:{}:17: warning: unused variable "
                              "'entry' [-Wunused-variable]\n",
                              step % 97, step % 400 + 12);
      out.text += "  412 |   const auto entry = plan.entries.front();\n";
      out.text += "      |                 ^~~~~\n";
      for (const char* spin : {"|", "/", "-", "\\"}) out.text += fmt::format("Running tests {}\b", spin);
      out.text += " done   \n";
      out.text += fmt::format("[{}/{}] Linking CXX executable agents-plugin/tmux_test_{}\n", step % total + 1, total,
                              step);
      out.lines += 6;
    }
    out.lines += 1;  // the piece after the last line feed
    return out;
  }();
  return r;
}

using Scan = command_run::RenderedLines::Scan;

// The walk as this processor runs it, or in one narrower way (most desktops
// read no wider than AVX2).
void rendered_lines_with(benchmark::State& state, Scan scan) {
  const Recording& r = recording();
  for (auto _ : state) {
    std::size_t lines = 0;
    std::size_t kept = 0;
    command_run::RenderedLines walk(r.text, scan);
    while (const auto line = walk.next_view()) {
      ++lines;
      kept += line->size();
    }
    benchmark::DoNotOptimize(kept);
    if (lines != r.lines) {
      state.SkipWithError(fmt::format("rendered {} lines, the text holds {}", lines, r.lines).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.text.size()));
}

void BM_rendered_lines(benchmark::State& state) { rendered_lines_with(state, Scan::widest); }
BENCHMARK(BM_rendered_lines);

// Registered only where the processor has AVX2, so the figure exists where
// it can be measured and nothing errs elsewhere.
[[maybe_unused]] const bool kAvx2Registered = [] {
  if (command_run::RenderedLines::supported(Scan::avx2)) {
    benchmark::RegisterBenchmark("BM_rendered_lines_avx2",
                                 [](benchmark::State& state) { rendered_lines_with(state, Scan::avx2); });
  }
  return true;
}();

void BM_memchr_lines(benchmark::State& state) {
  const Recording& r = recording();
  for (auto _ : state) {
    std::size_t lines = 0;
    std::size_t kept = 0;
    std::string_view rest = r.text;
    for (;;) {
      const void* nl = std::memchr(rest.data(), '\n', rest.size());
      ++lines;
      if (nl == nullptr) {
        kept += rest.size();
        break;
      }
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data());
      std::string_view piece = rest.substr(0, at);
      benchmark::DoNotOptimize(piece);
      kept += piece.size();
      rest.remove_prefix(at + 1);
    }
    benchmark::DoNotOptimize(kept);
    if (lines != r.lines) {
      state.SkipWithError(fmt::format("split {} lines, the text holds {}", lines, r.lines).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.text.size()));
}
BENCHMARK(BM_memchr_lines);

}  // namespace

BENCHMARK_MAIN();
