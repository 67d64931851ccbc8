// A host agent's relaunch through `gui_spawn`'s body (BM_gui_spawn_remote:
// the admission, the remote preparation over a warm master with the seed
// plan cached, the hand-off to the host's engine, which starts fake_claude),
// to the fake's first line, against the same fake_claude started by `ssh`
// over that master (BM_ssh_fake_claude), to its first line. The first line
// is the fake's answer to the `initialize` request the engine sends each
// child first (the ssh run writes the same request): it is measured where
// the fake records the request it answers. Both run against a loopback sshd
// of the benchmark's own with the real corrald deployed there; the child of
// a relaunch is released between iterations (not timed).
#include <benchmark/benchmark.h>

#include "brief.hpp"
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/clients.hpp"
#include "agents-plugin/agents/hosts/host_links/engine_build_beside.hpp"
#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/hosts/remote_launch/remote_launch.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "bench/origin_fixture.hpp"
#include "bench/piped_child.hpp"
#include "engine/child/claude.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;

std::string rb_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls until `file` holds `needle` or `limit` passes.
bool rb_wait_for(const fs::path& file, std::string_view needle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (rb_slurp(file).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

struct LaunchBenchHost {
  remote_test::LoopbackSshd sshd;
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  host_links_test::EngineBuildBeside build;
  std::shared_ptr<agents_plugin::AppState> state;
  cc::ClientPtr client;
  fs::path wrapper;  // the host's claude: fake_claude recording what it reads
  fs::path record;
  std::string failed;

  LaunchBenchHost() {
    if (!sshd.unavailable().empty()) {
      failed = sshd.unavailable();
      return;
    }
    const fs::path folder = bench_support::make_origin_and_project(sshd.scratch(), failed);
    if (folder.empty()) return;
    record = sshd.scratch() / "claude-record";
    wrapper = sshd.scratch() / "host-bin" / "claude";
    fs::create_directories(wrapper.parent_path());
    std::ofstream(wrapper) << "#!/bin/sh\nexport FAKE_CLAUDE_RECORD='" << record.string() << "'\nexec '"
                           << VANTORY_FAKE_CLAUDE << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms(0755));

    state = agents_plugin::AppState::make(app);
    app.manage(state);
    state->life_cycle.slots = std::make_shared<launch_prep_testing::RecordingSlotReserver>();
    state->life_cycle.remote = std::make_shared<remote_launch::RemoteLaunchService>();
    state->services.hosts = std::make_shared<host_links::AppHostClients>(host_links::system_client_starter());
    {
      auto guard = store::lock_for_write(state->store(), *state);
      if (!guard) {
        failed = "no store";
        return;
      }
      workspace::Project p;
      p.id = "p";
      p.name = "p";
      p.path = folder.string();
      workspace::Agent a;
      a.id = "a1";
      a.label = "a1";
      a.host_id = "h1";
      a.ui_mode = workspace::UiMode::gui;
      a.created_at = 1;
      p.agents = {a};
      workspace::Host h;
      h.id = "h1";
      h.alias = "box";
      h.remote_base_root = (sshd.home() / ".vantory").string();
      h.remote_claude_path = wrapper.string();
      guard->workspace().projects = {p};
      guard->workspace().hosts = {h};
      if (!store::save(*guard)) {
        failed = "store not saved";
        return;
      }
    }
    auto made = state->services.hosts->client_for_host(*state, "h1");
    if (!made) {
      failed = "no host client: " + made.error();
      return;
    }
    client = *made;
    // The host's engine, deployed and started.
    if (!testing_support::eventually([&] { return client->is_ready(); }, std::chrono::seconds(180))) {
      failed = "the host's engine never became ready";
      return;
    }
    // The agent watched, as an open page watches it: the engine tells the
    // client about its child.
    cc::subscribe(client, "a1");
    // The first launch seeds the clone and caches the plan.
    if (std::string err = launch(); !err.empty()) failed = "first launch: " + err;
  }

  ~LaunchBenchHost() {
    if (client) {
      (void)gui::release_child_for_relaunch(client, "a1");
      client->stop();
    }
  }

  // gui_spawn's body, then the fake's first line; empty on success.
  std::string launch() {
    auto spawned = gui::gui_spawn_blocking(app, *state, "p", "a1");
    if (!spawned) return spawned.error();
    if (!rb_wait_for(record, "\"initialize\"", 30s)) return "fake_claude never read its initialize request";
    return {};
  }

  // Not timed: the running child released and its record gone.
  bool release() {
    (void)testing_support::eventually([&] { return client->child_live_here("a1"); }, std::chrono::seconds(10));
    const cc::ReleaseOutcome released = gui::release_child_for_relaunch(client, "a1");
    if (released != cc::ReleaseOutcome::Released) {
      failed = "release: " + std::string(cc::release_outcome_word(released));
      return false;
    }
    std::error_code ec;
    fs::remove(record, ec);
    return true;
  }
};

std::unique_ptr<LaunchBenchHost> launch_bench_instance;

LaunchBenchHost& launch_bench_host() {
  if (!launch_bench_instance) launch_bench_instance = std::make_unique<LaunchBenchHost>();
  return *launch_bench_instance;
}

void BM_gui_spawn_remote(benchmark::State& state) {
  LaunchBenchHost& h = launch_bench_host();
  if (!h.failed.empty()) {
    state.SkipWithError(h.failed.c_str());
    return;
  }
  testing_support::LogCapture quiet;
  for (auto _ : state) {
    state.PauseTiming();
    if (!h.release()) {
      state.SkipWithError(h.failed.c_str());
      return;
    }
    state.ResumeTiming();
    if (std::string err = h.launch(); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// fake_claude over the warm master: the initialize request written to its
// standard input, its first line read from its output; then it is ended.
bool rb_ssh_first_line(const std::vector<std::string>& argv, const std::string& request) {
  const std::optional<bench_support::PipedChild> child = bench_support::spawn_piped(argv);
  if (!child) return false;
  bool got_line = false;
  if (bench_support::write_all(child->in, request)) {
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(child->out, &c, 1);
      if (n == 1 && c == '\n') {
        got_line = true;
        break;
      }
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  }
  ::close(child->in);  // the fake ends at the end of its input
  ::close(child->out);
  (void)bench_support::wait_status(child->pid);
  return got_line;
}

void BM_ssh_fake_claude(benchmark::State& state) {
  LaunchBenchHost& h = launch_bench_host();
  if (!h.failed.empty()) {
    state.SkipWithError(h.failed.c_str());
    return;
  }
  auto control = transport::control_socket_path_ensured("box");
  if (!control) {
    state.SkipWithError(control.error().c_str());
    return;
  }
  const transport::Transport box = transport::Transport::ssh("box", *control);
  auto command = box.command({h.wrapper.string(), "-p", "--input-format", "stream-json", "--output-format",
                              "stream-json", "--verbose"});
  if (!command) {
    state.SkipWithError("no ssh command");
    return;
  }
  std::vector<std::string> argv{std::string(command->program())};
  for (const std::string& a : command->arguments()) argv.push_back(a);
  const std::string request = wire::claude::initialize_request("init-1") + "\n";
  for (auto _ : state) {
    if (!rb_ssh_first_line(argv, request)) {
      state.SkipWithError("fake_claude over ssh gave no first line");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_gui_spawn_remote)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));
BENCHMARK(BM_ssh_fake_claude)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));

}  // namespace

// In a network namespace of its own where one can be had: the host's engine
// then never meets another engine's ports.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto run = [] {
    benchmark::RunSpecifiedBenchmarks();
    launch_bench_instance.reset();
  };
  if (testing_support::in_own_netns(run)) run();
  benchmark::Shutdown();
  return 0;
}
