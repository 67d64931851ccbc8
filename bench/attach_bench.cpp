// A new agent's terminal from agent_attach to its first output on the page
// (the attach facts, ownership, listing, the in-place preparation, the
// three-pane tmux session built in one chained call, the tmux client in a
// fresh terminal, the output pump), against the same chained layout built by
// running tmux directly and `tmux attach` spawned in a pty by hand, to its
// first output. Both on a tmux server of the run's own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"
#include "agents-plugin/agents/creation/launch_plan/launch_plan.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/page_commands/hosts/terminal_attach/attach.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "kit/capture.hpp"
#include "kit/pty/pty.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvGuard;

constexpr int kAgents = 40;

// tmux with the application's socket, waited for.
bool ab_tmux(const std::vector<std::string>& args) {
  std::vector<std::string> full{"-L", std::string(tmux::kSocketName)};
  full.insert(full.end(), args.begin(), args.end());
  auto command = spawn_gate::command("tmux");
  command.args(full);
  auto r = subprocess::capture_until(command, std::nullopt, subprocess::CaptureBudget{});
  return r && r->status.success();
}

// A HOME, a tmux server and a `claude` of the run's own, and the plug-in's
// state over a project in a plain folder with kAgents agents holding slots.
struct AbWorld {
  testing_support::OwnHome home;
  testing_support::TempDir dir{"vantory-attach-bench"};
  testing_support::TempDir tmux_dir{"vantory-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  EnvGuard no_config{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  std::optional<testing_support::PathGuard> path;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  fs::path folder = dir.path() / "proj";
  fs::path conf;

  AbWorld() {
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    fs::create_directories(folder);
    testing_support::spill_executable(bin / "claude", "#!/bin/sh\necho agent-ready; exec sleep 600\n");
    path.emplace(testing_support::path_with_first(bin.string()));
    app.manage(state);
    state->tmux_conf_reload.started = true;
    auto guard = store::lock_for_write(state->store(), *state);
    if (!guard) std::abort();
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = folder.string();
    for (int i = 0; i < kAgents; ++i) {
      workspace::Agent a;
      a.id = "b" + std::to_string(i);
      a.label = a.id;
      a.port_slot = static_cast<std::uint32_t>(i);
      p.agents.push_back(std::move(a));
    }
    guard->workspace().projects = {std::move(p)};
    if (!store::save(*guard)) std::abort();
    auto made = pty::ensure_tmux_conf(state->dirs(), state->tmux_conf_reload);
    if (!made) std::abort();
    conf = *made;
  }
  ~AbWorld() { ab_tmux({"kill-server"}); }

  // Waits for the agent's first "pty:data" event after `from` events.
  bool first_data(const std::string& agent, std::size_t from) {
    const std::string name = "pty:data:" + agent;
    for (std::size_t seen = from;;) {
      if (!app.wait_emitted(seen + 1, 20s)) return false;
      const auto all = app.emitted();
      for (std::size_t i = seen; i < all.size(); ++i)
        if (all[i].event == name) return true;
      seen = all.size();
    }
  }
};

// Made by the first benchmark that runs; main ends it after the last.
std::unique_ptr<AbWorld> ab_made;

AbWorld& ab_world() {
  if (!ab_made) ab_made = std::make_unique<AbWorld>();
  return *ab_made;
}

void BM_attach_fresh_local(benchmark::State& bench) {
  AbWorld& w = ab_world();
  int next = 0;
  double returned = 0;  // ms until agent_attach returned, summed
  for (auto _ : bench) {
    if (next >= kAgents) {
      bench.SkipWithError("out of agents");
      break;
    }
    const std::string agent = "b" + std::to_string(next++);
    const std::size_t from = w.app.emitted().size();
    const terminal_attach::AttachOptions options{.release_wait = 200ms};
    // Timed from the call to the page's first output; the attach's last
    // steps (theme, client refresh) may still run then, and are waited for
    // untimed.
    const auto start = std::chrono::steady_clock::now();
    auto attach = std::async(std::launch::async, [&] {
      return terminal_attach::agent_attach(w.state, agent, 24, 80, options);
    });
    const bool shown = w.first_data(agent, from);
    const auto first = std::chrono::steady_clock::now();
    auto attached = attach.get();
    returned += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    bench.SetIterationTime(std::chrono::duration<double>(first - start).count());
    if (!attached) {
      bench.SkipWithError(attached.error().c_str());
      break;
    }
    if (!shown) {
      bench.SkipWithError("no output");
      break;
    }
    std::shared_ptr<pty::PtySession> session;
    {
      std::lock_guard lock(w.state->sessions_mutex);
      session = spawn_timeline::take_session(w.state->sessions, agent);
    }
    if (session) session->retire();
    ab_tmux({"kill-session", "-t", "=vantory-p1-" + agent});
  }
  if (next > 0) bench.counters["returned_ms"] = returned / next;
}
BENCHMARK(BM_attach_fresh_local)->Iterations(kAgents / 2)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_tmux_direct(benchmark::State& bench) {
  AbWorld& w = ab_world();
  int next = 0;
  const std::string cwd = w.folder.string();
  for (auto _ : bench) {
    const std::string name = "vantory-direct-" + std::to_string(next++);
    // The same chained layout: the agent's pane, its environment, the right
    // column split in two, the focus back on the agent.
    std::vector<std::string> chain{"-f", w.conf.string(), "new-session", "-d", "-x", "80", "-y", "24", "-s", name,
                                   "-c", cwd, "/bin/sh", "-c", "claude ; tmux -L vantory kill-session -t " + name};
    for (const auto& [key, value] : gui::session_env(name, "p1", 3000, false))
      chain.insert(chain.end(), {";", "set-environment", "-t", name, key, value});
    for (const auto& step : {tmux::split_step("-h", 35, name, cwd), tmux::split_step("-v", 50, name, cwd)}) {
      chain.emplace_back(";");
      chain.insert(chain.end(), step.begin(), step.end());
    }
    chain.insert(chain.end(), {";", "select-pane", "-t", name + ":^.{top-left}"});
    if (!ab_tmux(chain)) {
      bench.SkipWithError("layout failed");
      break;
    }
    auto pair = kit::pty::Pair::open({24, 80});
    if (!pair) std::abort();
    auto command = spawn_gate::command("tmux");
    command.args({"-L", "vantory", "-u", "attach-session", "-t", name});
    command.env("TERM", "xterm-256color");
    auto child = pair->start(std::move(command));
    if (!child) std::abort();
    pair->release_secondary();
    auto reader = pair->reader();
    if (!reader) std::abort();
    char buffer[4096];
    auto got = reader->read(buffer, sizeof buffer);
    if (!got || *got == 0) {
      bench.SkipWithError("no output");
      break;
    }
    bench.PauseTiming();
    child->killer().kill();
    (void)child->wait();
    ab_tmux({"kill-session", "-t", "=" + name});
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_tmux_direct)->Iterations(kAgents / 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  ab_made.reset();  // its tmux server, home and folders go
  benchmark::Shutdown();
  return 0;
}
