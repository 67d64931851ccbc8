// The distribution's status probe through the WSL runner and the bash wsl.exe
// stand-in, parsed to a DistroStatus (BM_distro_status: --status and -l -q,
// the distribution not listed), against the same two stand-in calls started
// with posix_spawn and read to their ends (BM_stand_in_list).
#include <benchmark/benchmark.h>

#include "brief.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/distro/model.hpp"
#include "agents-plugin/hosts_and_terminals/distro/standin.hpp"

// stand_in_direct copies this list up to its null end, so the child inherits the benchmark's own
// environment.
extern char** environ;

namespace {

// Shared by both benchmarks, so they ask the same seeded state. The one seeded name keeps the list
// from being empty, which BM_stand_in_list takes for a failure.
struct DistroBenchWorld {
  distro_test::Standin standin{VANTORY_WSL_STANDIN};
  DistroBenchWorld() { standin.seed("Ubuntu"); }
};

DistroBenchWorld& distro_bench_world() {
  static DistroBenchWorld world;
  return world;
}

// `argv` spawned bare with the stand-in's folder in its environment: stdin
// /dev/null, stdout a pipe read to its end, stderr discarded.
bool stand_in_direct(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string& out) {
  std::vector<char*> args;
  // These pointers borrow the strings of `argv`, which must stay unchanged until the spawn has
  // returned; the null entry ends the array.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  int pipe_fds[2];
  // Close-on-exec keeps both original pipe ends out of the child. The copy that dup2 makes as
  // descriptor 1 lacks the flag, so the child's stdout stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // The parent's write end has to be closed before the read loop: while it is open, the pipe never
  // reports its end and the loop would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return false;
  }
  // Cleared on each call, so after BM_stand_in_list's two calls `out` holds just the list's
  // output.
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_distro_status(benchmark::State& state) {
  DistroBenchWorld& w = distro_bench_world();
  auto runner = w.standin.runner();
  const distro::DistroEnv env = w.standin.env();
  for (auto _ : state) {
    const distro::DistroStatus status = distro::status_for(*runner, env);
    // Any other state means the probe did not take its expected path, so its time would not be
    // comparable.
    if (status.state != "absent") {
      state.SkipWithError(("status " + status.state).c_str());
      return;
    }
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_stand_in_list(benchmark::State& state) {
  DistroBenchWorld& w = distro_bench_world();
  const std::string program = VANTORY_WSL_STANDIN;
  const std::vector<std::string> env{"WSL_STANDIN_DIR=" + w.standin.state().string(), "WSL_UTF8=1"};
  std::string out;
  for (auto _ : state) {
    if (!stand_in_direct({program, "--status"}, env, out) || !stand_in_direct({program, "-l", "-q"}, env, out) ||
        out.empty()) {
      state.SkipWithError("stand-in call failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Real time, because the work happens in child processes, which this process's CPU time leaves
// out.
BENCHMARK(BM_distro_status)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));
BENCHMARK(BM_stand_in_list)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));

}  // namespace

BENCHMARK_MAIN();
