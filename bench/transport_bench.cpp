// A tmux control call on a remote host over its warm control master
// (BM_tmux_control_remote: Transport::run_tmux_control of `display -p x`,
// with its budget, caps and classification) against the same ssh line
// started with posix_spawn and read to its end (BM_ssh_mux_direct). Both run
// against a loopback sshd of the benchmark's own, whose tmux server holds one
// session; a call that does not print "x" fails the run.
#include <benchmark/benchmark.h>

#include "brief.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"

extern char** environ;

namespace {

const std::vector<std::string> kDisplay{"-L", "vantory", "display", "-p", "x"};

struct TransportBenchHost {
  remote_test::LoopbackSshd sshd;
  transport::HostMasters masters;
  std::string failed;

  TransportBenchHost() {
    if (!sshd.unavailable().empty()) {
      failed = sshd.unavailable();
      return;
    }
    const transport::Transport box = sshd.transport();
    const auto& ssh = std::get<transport::Transport::Ssh>(box.where);
    transport::ensure_host_master(masters, transport::HostConn{"h1", ssh.alias, ssh.control_path, {}, {}, {}});
    auto made = box.run_tmux_control({"-L", "vantory", "new-session", "-d", "-s", "bench"});
    if (!made || !made->status.success()) failed = "remote tmux session not made";
  }
  ~TransportBenchHost() {
    // the session's login shell ignores the fixture's SIGTERM
    if (sshd.unavailable().empty()) (void)sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
  }
};

// Made on first use, ended by main before it returns (sshd, master, tmux).
std::unique_ptr<TransportBenchHost> transport_bench_instance;

TransportBenchHost& transport_bench_host() {
  if (!transport_bench_instance) transport_bench_instance = std::make_unique<TransportBenchHost>();
  return *transport_bench_instance;
}

void BM_tmux_control_remote(benchmark::State& state) {
  TransportBenchHost& h = transport_bench_host();
  if (!h.failed.empty()) {
    state.SkipWithError(h.failed.c_str());
    return;
  }
  const transport::Transport box = h.sshd.transport();
  for (auto _ : state) {
    auto ran = box.run_tmux_control(kDisplay);
    if (!ran || !ran->status.success() || ran->stdout_bytes != "x\n") {
      state.SkipWithError("tmux control call failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The command line of the control call, spawned bare: stdin /dev/null,
// stdout a pipe read to its end, stderr discarded.
bool ssh_mux_direct(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return false;
  }
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == "x\n";
}

void BM_ssh_mux_direct(benchmark::State& state) {
  TransportBenchHost& h = transport_bench_host();
  if (!h.failed.empty()) {
    state.SkipWithError(h.failed.c_str());
    return;
  }
  const spawn_gate::Command command = h.sshd.transport().tmux_command(kDisplay);
  std::vector<std::string> argv{std::string(command.program())};
  for (const std::string& a : command.arguments()) argv.push_back(a);
  for (auto _ : state) {
    if (!ssh_mux_direct(argv)) {
      state.SkipWithError("ssh call failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_tmux_control_remote)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));
BENCHMARK(BM_ssh_mux_direct)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  transport_bench_instance.reset();
  benchmark::Shutdown();
  return 0;
}
