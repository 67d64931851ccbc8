// The read phase of a Claude Code sync over eight hosts (BM_sync_reads:
// claude_cli::bounded_map of read_host, four at a time, the version scripts'
// output read for their marker) against the same read script sent over the
// same warm control masters host after host (BM_ssh_serial). The hosts are
// eight devices on one loopback sshd of the benchmark's own, each reading a
// Claude Code that prints its version.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/claude/claude_cli/device_ops.hpp"
#include "agents-plugin/providers/claude/claude_cli/run.hpp"
#include "agents-plugin/providers/claude/claude_cli/sync.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/own_home.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kHosts = 8;

struct CliSyncBenchHosts {
  testing_support::OwnHome home;  // this computer's HOME: the control sockets live there
  remote_test::LoopbackSshd sshd;
  std::vector<claude_cli::Device> devices;
  claude_cli::Settings settings;
  std::string failed;

  CliSyncBenchHosts() {
    if (!sshd.unavailable().empty()) {
      failed = sshd.unavailable();
      return;
    }
    const fs::path exe = sshd.home() / ".local/share/claude/versions/2.0.12";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "#!/bin/sh\necho \"2.0.12 (Claude Code)\"\n";
    fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
    fs::create_directories(sshd.home() / ".local/bin");
    fs::create_symlink(exe, sshd.home() / ".local/bin/claude");
    for (int i = 0; i < kHosts; ++i) {
      devices.push_back(claude_cli::Device{"h" + std::to_string(i), "box", "host", std::nullopt});
    }
    // Warm the master.
    if (!std::holds_alternative<claude_cli::CliVersion>(claude_cli::read_host(devices.front(), settings))) {
      failed = "the host does not read";
    }
  }
  ~CliSyncBenchHosts() {
    // The reads' master lives under this HOME, not among the fixture's.
    if (!sshd.unavailable().empty()) return;
    const auto control = transport::control_socket_path_ensured("box");
    if (!control) return;
    spawn_gate::Command exit = spawn_gate::command("ssh");
    exit.args({"-O", "exit", "-o", "ControlPath=" + control->string(), "box"});
    (void)subprocess::capture_until(exit, std::nullopt, subprocess::CaptureBudget{});
  }
};

// Made on first use, ended by main before it returns (the master, sshd).
std::unique_ptr<CliSyncBenchHosts> bench_hosts;

CliSyncBenchHosts& hosts() {
  if (!bench_hosts) bench_hosts = std::make_unique<CliSyncBenchHosts>();
  return *bench_hosts;
}

void BM_sync_reads(benchmark::State& state) {
  auto& h = hosts();
  if (!h.failed.empty()) return state.SkipWithError(h.failed.c_str());
  for (auto _ : state) {
    const auto readings = claude_cli::bounded_map(
        h.devices, claude_cli::Reading{claude_cli::Unreachable{}},
        [&](const claude_cli::Device& d) { return claude_cli::read_host(d, h.settings); });
    for (const auto& r : readings) {
      if (!std::holds_alternative<claude_cli::CliVersion>(r)) return state.SkipWithError("a host did not read");
    }
  }
  state.SetItemsProcessed(state.iterations() * kHosts);
}

void BM_ssh_serial(benchmark::State& state) {
  auto& h = hosts();
  if (!h.failed.empty()) return state.SkipWithError(h.failed.c_str());
  const std::string script = claude_cli::read_script(std::nullopt);
  for (auto _ : state) {
    for (const auto& d : h.devices) {
      const auto out = claude_cli::run_on_host(d.alias, script, std::chrono::seconds(30));
      if (!out || !claude_cli::version_from_marker(out->stdout_bytes)) return state.SkipWithError("a host did not read");
    }
  }
  state.SetItemsProcessed(state.iterations() * kHosts);
}

BENCHMARK(BM_sync_reads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ssh_serial)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  bench_hosts.reset();
  benchmark::Shutdown();
  return 0;
}
