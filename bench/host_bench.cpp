// The host probe on a remote host over its warm control master
// (BM_host_probe: host::probe_host with its budget, caps, cowfs word and
// report parsing) against the same script sent by `ssh ... bash -s` over that
// master, started with posix_spawn and its output read to the end
// (BM_ssh_probe_script). Both run against a loopback sshd of the benchmark's
// own; a probe that does not reach the host fails the run.
#include <benchmark/benchmark.h>

#include "brief.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/host/probe.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "bench/piped_child.hpp"

namespace {

struct HostBenchHost {
  remote_test::LoopbackSshd sshd;
  transport::HostMasters masters;
  std::string failed;

  HostBenchHost() {
    if (!sshd.unavailable().empty()) {
      failed = sshd.unavailable();
      return;
    }
    const transport::Transport box = sshd.transport();
    const auto& ssh = std::get<transport::Transport::Ssh>(box.where);
    transport::ensure_host_master(masters, transport::HostConn{"h1", ssh.alias, ssh.control_path, {}, {}, {}});
  }
};

// Made on first use, ended by main before it returns (sshd, master).
std::unique_ptr<HostBenchHost> host_bench_instance;

HostBenchHost& host_bench_host() {
  if (!host_bench_instance) host_bench_instance = std::make_unique<HostBenchHost>();
  return *host_bench_instance;
}

void BM_host_probe(benchmark::State& state) {
  HostBenchHost& h = host_bench_host();
  if (!h.failed.empty()) {
    state.SkipWithError(h.failed.c_str());
    return;
  }
  const transport::Transport box = h.sshd.transport();
  for (auto _ : state) {
    auto report = host::probe_host(box);
    if (!report || !report->reachable || !report->home) {
      state.SkipWithError("host probe failed");
      return;
    }
    benchmark::DoNotOptimize(report->tmux_below_floor);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The script on standard input of the bare ssh line, its output read to the
// end, standard error discarded; true when it printed the home marker.
bool ssh_probe_script(const std::vector<std::string>& argv, const std::string& script) {
  const std::optional<bench_support::PipedChild> child = bench_support::spawn_piped(argv);
  if (!child) return false;
  // the script is far below a pipe's buffer: written whole before reading
  (void)bench_support::write_all(child->in, script);
  ::close(child->in);
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child->out, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(child->out);
  const int status = bench_support::wait_status(child->pid);
  return WIFEXITED(status) && WEXITSTATUS(status) != 255 && got.find("VANTORY_PROBE_HOME=/") != std::string::npos;
}

void BM_ssh_probe_script(benchmark::State& state) {
  HostBenchHost& h = host_bench_host();
  if (!h.failed.empty()) {
    state.SkipWithError(h.failed.c_str());
    return;
  }
  const auto command = h.sshd.transport().bash_stdin_command();
  std::vector<std::string> argv{std::string(command->program())};
  for (const std::string& a : command->arguments()) argv.push_back(a);
  const std::string script = host::probe_script();
  for (auto _ : state) {
    if (!ssh_probe_script(argv, script)) {
      state.SkipWithError("ssh call failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_host_probe)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(5.0));
BENCHMARK(BM_ssh_probe_script)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(5.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  host_bench_instance.reset();
  benchmark::Shutdown();
  return 0;
}
