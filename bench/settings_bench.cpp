// The scan of Claude Code's executable for its settings table entries:
// claude_config_schema::collect_rows over the real executable (scripts/setup's
// tool folder, about 315 MB) in 8 MiB reads (BM_schema_scan), against the same
// reads searched for the entry start with memmem alone (BM_memmem_scan). Both
// count bytes per second with the file in the page cache; both are skipped
// when the executable is missing.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents-plugin/providers/claude/claude_config_schema/schema_scan.hpp"
#include "kit/posix_file.hpp"

namespace {

constexpr const char* kClaude = VANTORY_REAL_CLAUDE;

// What Claude Code 2.1.348's `/config` lists: the keys the scan looks for.
const std::vector<std::string>& wanted() {
  static const std::vector<std::string> keys = {
      "autoCompact", "autoConnectIde", "autoScroll", "checkpoints", "copyFullResponse", "copyOnSelect",
      "defaultToAgentsView", "editor", "externalEditorContext", "gitignore", "idleCompaction", "language",
      "leftArrowOpensAgents", "model", "notifChannel", "outputStyle", "permissionMode", "prStatus", "progressBar",
      "recap", "reduceMotion", "switchModelsOnFlag", "theme", "thinking", "timeFormat", "tips", "turnDuration",
      "useAutoModeDuringPlan", "verbose", "workflowKeywordTriggerEnabled", "workflowSizeGuideline", "workflows",
      "worktreeBaseRef"};
  return keys;
}

// The executable, open and read once so that it is in the page cache; -1 when missing.
int open_claude(benchmark::State& state, off_t& size) {
  const int fd = ::open(kClaude, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    state.SkipWithError((std::string("no Claude Code CLI at ") + kClaude + " (scripts/setup installs it)").c_str());
    return -1;
  }
  size = st.st_size;
  return fd;
}

void BM_schema_scan(benchmark::State& state) {
  off_t size = 0;
  const kit::Fd fd(open_claude(state, size));
  if (fd.get() < 0) return;
  std::size_t found = 0;
  for (auto _ : state) {
    ::lseek(fd.get(), 0, SEEK_SET);
    found = claude_config_schema::collect_rows(fd.get(), wanted()).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["rows"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_schema_scan)->Unit(benchmark::kMillisecond);

void BM_memmem_scan(benchmark::State& state) {
  off_t size = 0;
  const kit::Fd fd(open_claude(state, size));
  if (fd.get() < 0) return;
  constexpr std::size_t kBlock = claude_config_schema::kScanBlock;
  const std::unique_ptr<char[]> buffer(new char[kBlock]);
  std::size_t hits = 0;
  for (auto _ : state) {
    ::lseek(fd.get(), 0, SEEK_SET);
    hits = 0;
    for (;;) {
      const ssize_t n = kit::read_full(fd.get(), buffer.get(), kBlock);
      if (n < 0) break;
      const auto got = static_cast<std::size_t>(n);
      for (const char* at = buffer.get(); at < buffer.get() + got;) {
        const void* hit = ::memmem(at, static_cast<std::size_t>(buffer.get() + got - at), "{id:\"", 5);
        if (hit == nullptr) break;
        ++hits;
        at = static_cast<const char*>(hit) + 5;
      }
      if (got < kBlock) break;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_memmem_scan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
