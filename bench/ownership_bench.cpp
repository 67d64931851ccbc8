// Claiming and releasing the owner files of 1,000 agents through the ownership
// registry, against the bare system calls of the same claim on the same files
// (open, a non-blocking exclusive flock, the holder text written, close).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "engine/enginelog/enginelog.hpp"

namespace {

namespace fs = std::filesystem;

// Both benchmarks work through the same agent ids in one temporary directory, created on first use
// and removed at process exit. The registry loop claims every agent before releasing any, so all
// the claims are held together, while the system call loop holds one lock at a time. Both count
// one item per agent and iteration.
constexpr int kAgents = 1000;

// The log lines of the claims are made and then dropped, not written out.
struct DroppedLines : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

struct OwnersDir {
  fs::path dir;
  std::vector<std::string> agents;
  OwnersDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "vantory-ownership-bench-XXXXXX").string();
    dir = fs::path(::mkdtemp(pattern.data())) / "runtime" / "owners";
    fs::create_directories(dir);
    // Ids run from 00001000 (i = 0) to 000013e7 (i = 999).
    for (int i = 0; i < kAgents; ++i) agents.push_back(fmt::format("{:08x}", 0x1000 + i));
  }
  ~OwnersDir() {
    std::error_code ec;
    // Two parent steps lead from owners past runtime to the temporary root. The error_code
    // overload reports failure without throwing from the destructor.
    fs::remove_all(dir.parent_path().parent_path(), ec);
  }
};

OwnersDir& owners_dir() {
  static OwnersDir dir;
  return dir;
}

void BM_claim_release(benchmark::State& state) {
  OwnersDir& files = owners_dir();
  // The earlier sink is kept because both the early return and the normal end must put it back.
  auto previous = enginelog::install(std::make_shared<DroppedLines>());
  agent_ownership::Owners owners;
  const agent_ownership::OwnersDir dir = files.dir;
  for (auto _ : state) {
    for (const std::string& agent : files.agents) {
      const auto outcome = owners.decide_claim(dir, agent, agent_ownership::ClaimMode::Own);
      if (!std::holds_alternative<agent_ownership::Claimed>(outcome)) {
        state.SkipWithError("a claim was not granted");
        enginelog::install(previous);
        return;
      }
    }
    // Releasing inside the timed loop lets the next iteration claim the same agents again.
    for (const std::string& agent : files.agents) owners.release(agent);
  }
  enginelog::install(previous);
  state.SetItemsProcessed(state.iterations() * kAgents);
}
BENCHMARK(BM_claim_release)->Unit(benchmark::kMillisecond);

void BM_flock_cycle(benchmark::State& state) {
  OwnersDir& files = owners_dir();
  std::vector<std::string> paths;
  for (const std::string& agent : files.agents) paths.push_back((files.dir / (agent + ".lock")).string());
  constexpr std::string_view kHolder = "Vantory";
  for (auto _ : state) {
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      // The checks short-circuit, so a failed open never reaches flock. Each new descriptor starts
      // at offset 0, so later rounds overwrite the same seven bytes and the file does not grow.
      // Closing the descriptor drops the lock.
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
          ::write(fd, kHolder.data(), kHolder.size()) != static_cast<ssize_t>(kHolder.size())) {
        state.SkipWithError("open, lock or write failed");
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * kAgents);
}
BENCHMARK(BM_flock_cycle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
