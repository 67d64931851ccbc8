// The upload and publish of a 64 MiB engine build over a warm SSH master
// (BM_remote_publish, the remote tree reset before each run, each run ending
// Published) against the plain transfer of the same bytes over that master
// (BM_ssh_cat: `cat > file` on the host). Both run against a loopback sshd of
// the benchmark's own; a failed publish or transfer fails the run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "agents-plugin/engine_link/remote_corrald/deploy.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/build/build_info.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBuildBytes = std::size_t{64} << 20;

struct RemoteBenchHost {
  remote_test::LoopbackSshd sshd;
  fs::path build;
  std::string bytes;
  std::string build_id;
  std::string base;

  RemoteBenchHost() {
    if (!sshd.unavailable().empty()) return;
    std::mt19937_64 rng(7);
    bytes.resize(kBuildBytes);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    build = sshd.scratch() / "vantory-engine";
    std::ofstream(build, std::ios::binary) << bytes;
    build_id = protocol::binary_build_id(build).value_or("");
    base = (sshd.home() / "base").string();
    // Warm the master: the first call opens it.
    (void)host::run_remote_shell_within(sshd.transport(), "true\n", std::chrono::seconds(60));
  }
};

// Made on first use, ended by main before it returns (sshd, master, tmux).
std::unique_ptr<RemoteBenchHost> remote_bench_instance;

RemoteBenchHost& remote_bench_host() {
  if (!remote_bench_instance) remote_bench_instance = std::make_unique<RemoteBenchHost>();
  return *remote_bench_instance;
}

void BM_remote_publish(benchmark::State& state) {
  RemoteBenchHost& h = remote_bench_host();
  if (!h.sshd.unavailable().empty()) {
    state.SkipWithError(h.sshd.unavailable().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(h.base, ec);
    state.ResumeTiming();
    auto published = remote_corrald::publish_build(h.sshd.transport(), h.base, h.build, h.build_id, 1, true);
    if (!published || published->outcome != remote_corrald::PublishOutcome::Published) {
      state.SkipWithError(published ? "publish did not end Published" : published.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuildBytes));
}

void BM_ssh_cat(benchmark::State& state) {
  RemoteBenchHost& h = remote_bench_host();
  if (!h.sshd.unavailable().empty()) {
    state.SkipWithError(h.sshd.unavailable().c_str());
    return;
  }
  const std::string target = (h.sshd.home() / "cat-target").string();
  for (auto _ : state) {
    auto cmd = h.sshd.transport().command({"sh", "-c", "cat > " + transport::shell_quote(target)});
    auto ran = transport::run_with_budget(*cmd, h.bytes, transport::remote_budget(std::chrono::seconds(600)), "cat");
    if (!ran || !ran->status.success() || !ran->stdin_complete) {
      state.SkipWithError("ssh cat failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuildBytes));
}

BENCHMARK(BM_remote_publish)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_ssh_cat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  remote_bench_instance.reset();
  benchmark::Shutdown();
  return 0;
}
