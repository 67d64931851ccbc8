// Removing an idle agent of this computer whose clone holds 5,000 files, from
// the lifecycle lock to the clone gone and the record saved
// (BM_remove_agent: the whole removal over the plug-in's state and a real
// agents.json, its cleanup run against the clone's folder), against `rm -rf`
// of an equal copy of that clone (BM_rm_rf), in the same run. Each iteration
// starts from a fresh copy made outside the timing; each errs when the
// folder remains. The removal must keep at least 0.5 removals per second.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/agents/threads/removal/removal.hpp"
#include "agents-plugin/agents/state/thread_gate/recording_host.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 5000;

// A cleanup environment of one quiet computer: nothing runs anywhere, every
// root may go, and a root is deleted as the application's own removal does.
class QuietEnv final : public cleanup::CleanupEnv {
 public:
  std::optional<std::string> instance_id() override { return std::string("bench"); }
  cleanup::Liveness instance_live(std::string_view) override { return cleanup::Liveness::not_live; }
  cleanup::InFlight in_flight() override { return cleanup::InFlight{&mutex_, &ids_}; }
  std::optional<std::string> peer_check() override { return std::nullopt; }
  cleanup::ScanOutcome daemon_children(const cleanup::Footprint&) override { return cleanup::ScanOutcome::nothing(); }
  cleanup::ScanOutcome host_scan(const cleanup::Footprint&) override { return cleanup::ScanOutcome::nothing(); }
  bool app_activity(const cleanup::Footprint&) override { return false; }
  cleanup::Containment containment(const cleanup::Footprint&) override { return cleanup::Containment::inside(); }
  std::expected<std::string, std::string> advance_fence(const cleanup::Footprint&) override {
    return std::string("bench-fence");
  }
  cleanup::WorkersOutcome workers(const cleanup::Footprint&, std::string_view) override {
    return cleanup::WorkersOutcome::nothing();
  }
  void stop_workers(const cleanup::Footprint&, const std::vector<std::uint32_t>&) override {}
  std::uint64_t stop_strays(const cleanup::Footprint&) override { return 0; }
  std::expected<void, std::string> remove(const cleanup::Footprint&, const cleanup::Root& root, std::string_view,
                                          std::string_view) override {
    std::error_code ec;
    fs::remove_all(root.path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  void clear_fence(const cleanup::Footprint&, std::string_view) override {}

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

// The template clone: 5,000 small files in 50 folders, removed at exit.
struct TemplateClone {
  fs::path base = fs::temp_directory_path() / fmt::format("removal-bench-{}", ::getpid());
  fs::path dir = base / "template";
  TemplateClone() {
    for (int i = 0; i < kFiles; ++i) {
      const fs::path folder = dir / fmt::format("src{:02}", i % 50);
      fs::create_directories(folder);
      const std::string name = (folder / fmt::format("f{}.txt", i)).string();
      if (FILE* f = std::fopen(name.c_str(), "w")) {
        std::fputs("line of text\n", f);
        std::fclose(f);
      }
    }
  }
  ~TemplateClone() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

const fs::path& template_clone() {
  static const TemplateClone clone;
  return clone.dir;
}

void copy_clone(const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to.parent_path());
  fs::copy(template_clone(), to, fs::copy_options::recursive);
}

void BM_remove_agent(benchmark::State& state) {
  store_testing::Home home;
  testing_support::TempDir tree{"removal-bench"};
  // where the application makes an agent's clone: <projects>/<project folder>/<agent folder>
  const fs::path clone = agents::clone::agent_clone_dir("p1", "p1", "a1", "a1").value_or(fs::path());
  testing_support::RecordingApp app;
  auto app_state = agents_plugin::AppState::make(app);
  app.manage(app_state);
  thread_gate::RecordingThreadHost host;
  QuietEnv env;
  host.answers.owners_dir = tree.path() / "owners";
  host.answers.cleanup_env = &env;
  host.run_cleanups = true;
  for (auto _ : state) {
    state.PauseTiming();
    copy_clone(clone);
    workspace::Workspace ws;
    workspace::Project project;
    project.id = "p1";
    project.name = "p1";
    project.path = tree.path().string();
    workspace::Agent agent;
    agent.id = "a1";
    agent.label = "a1";
    agent.clone_path = clone.string();
    project.agents.push_back(agent);
    ws.projects.push_back(project);
    auto text = workspace_codec::encode(ws);
    if (!text) {
      state.SkipWithError("the workspace could not be encoded");
      break;
    }
    store_testing::put(home.primary(), *text);
    *app_state->store().workspace.lock() = std::move(ws);
    auto store = store::Store::for_app(*app_state, app_state->store());
    if (!store) {
      state.SkipWithError("the store could not be opened");
      break;
    }
    state.ResumeTiming();

    auto removed = removal::agent_remove_in(host, *app_state, *store, "p1", "a1", {});
    if (!removed) {
      state.SkipWithError(("the removal was refused: " + removed.error()).c_str());
      break;
    }
    if (fs::exists(clone)) {
      state.SkipWithError("the clone remains");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_rm_rf(benchmark::State& state) {
  testing_support::TempDir tree{"removal-bench-rm"};
  const fs::path clone = tree.path() / "a1";
  const std::string command = fmt::format("rm -rf '{}'", clone.string());
  for (auto _ : state) {
    state.PauseTiming();
    copy_clone(clone);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0 || fs::exists(clone)) {
      state.SkipWithError("the folder remains");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_remove_agent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rm_rf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
