// The page's workspace load, against a plain Boost.JSON round trip of the same
// file. BM_workspace_load hands `workspace_load` to the dispatcher on the
// plug-in's real state and store (agents.json of 200 projects with 20 agents
// each, their folders present, in a HOME of the process's own) and waits for
// the answer: the store's refresh from the file, the copy, the compact writer.
// BM_boost_json_reserialize reads the same agents.json, parses it with
// boost::json::parse and serializes it compactly. Bytes per second count, on
// both sides, the bytes of agents.json that each round reads and turns into a
// compact answer (the answer is about two thirds of the pretty file; its size
// is the answer_bytes counter). A run whose answer differs
// from the reference written once before the measure, or holds the wrong count
// of projects or agents, fails.
//
// BM_disk_usage_list hands `disk_usage_list` to the dispatcher with 500 local
// agents whose stored figures are all current: the workspace copy, the
// pruning, one status read of each clone folder and the answer's array.
// BM_statx_and_write is the floor under it: 500 `statx` calls on the same
// folders and the same array written by Boost.JSON. Either fails when its
// answer differs from the reference; the listing also fails when it queued a
// walk.
#include <fcntl.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include "brief.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/history_and_disk/disk/store.hpp"
#include "agents-plugin/history_and_disk/disk/walk_runner.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "app/api/invocation.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kCbProjects = 200;
constexpr int kCbAgentsEach = 20;

// Drops the log lines of the runs.
struct CbQuiet : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

// One answer, handed over without a copy.
class CbSlot {
 public:
  void put(bool error, std::string text) {
    {
      std::lock_guard lock(mutex_);
      error_ = error;
      text_ = std::move(text);
      done_ = true;
    }
    cv_.notify_one();
  }
  // The answer's text, none on an error or after 30 s.
  std::optional<std::string> take() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) return std::nullopt;
    done_ = false;
    if (error_) {
      error_text_ = std::move(text_);
      return std::nullopt;
    }
    return std::move(text_);
  }
  const std::string& error_text() const { return error_text_; }

 private:
  std::mutex mutex_;  // guards every member below
  std::condition_variable cv_;
  bool done_ = false;
  bool error_ = false;
  std::string text_;
  std::string error_text_;
};

class CbResponder final : public api::Responder {
 public:
  explicit CbResponder(CbSlot& slot) : slot_(slot) {}
  void json(std::string text) override { slot_.put(false, std::move(text)); }
  void bytes(std::vector<std::uint8_t>) override { slot_.put(true, "bytes"); }
  void error(std::string text) override { slot_.put(true, std::move(text)); }

 private:
  CbSlot& slot_;
};

// Hands `command` with no arguments to the dispatcher and waits for its
// answer: none on an error, whose text the slot keeps.
std::optional<std::string> cb_call(testing_support::RecordingApp& app, const std::string& command, CbSlot& slot) {
  api::Invocation inv;
  inv.name = "plugin:agents|" + command;
  inv.module = "agents";
  inv.command = command;
  inv.body = std::string("{}");
  inv.window_label = "main";
  inv.webview_label = "main";
  inv.resolver = api::Resolver(inv.name, std::make_unique<CbResponder>(slot));
  if (!gui::dispatch(app, inv)) slot.put(true, command + " was not dispatched");
  return slot.take();
}

std::string cb_uuid(int n, char tag) { return fmt::format("{:08x}-{}c3e-4f53-9a53-2f4a1c9d{:04x}", n, tag, n % 65536); }

// 200 projects with 20 agents each and their folders, a few tasks and two hosts.
workspace::Workspace cb_workspace(const fs::path& root) {
  workspace::Workspace ws;
  ws.schema_version = 1;
  for (int p = 0; p < kCbProjects; ++p) {
    workspace::Project project;
    project.id = cb_uuid(p, 'p');
    project.name = fmt::format("service-{}", p);
    project.path = (root / "code" / project.name).string();
    fs::create_directories(project.path);
    project.created_at = 1'760'000'000 + p;
    project.available = true;
    project.baseline_globs = {".env", ".env.local", "config/*.secret"};
    project.promote_ignore_globs = {"dist/**", "*.log"};
    project.identity = workspace::ProjectIdentity{};
    project.identity->dev.bits = 66306;
    project.identity->ino = 1'000'000 + static_cast<std::uint64_t>(p);
    project.identity->root_commit = "4b1f0c3e8f534c1e9a532f4a1c9d0e114b1f0c3e";
    for (int a = 0; a < kCbAgentsEach; ++a) {
      const int n = p * kCbAgentsEach + a;
      workspace::Agent agent;
      agent.id = cb_uuid(n, 'a');
      agent.label = fmt::format("fix the \"flaky\" test #{} \xe2\x80\x94 r\xc3\xa9sum\xc3\xa9", n);
      agent.created_at = 1'760'100'000 + n;
      agent.clone_path = fmt::format("/home/dev/.vantory/projects/{}/{}", project.name, agent.id);
      agent.port_slot = static_cast<std::uint32_t>(n % 500);
      agent.order = a;
      agent.last_active_at = 1'760'200'000 + n;
      agent.model = a % 3 == 0 ? "sonnet" : "opus";
      agent.effort = "high";
      agent.claude_session_id = cb_uuid(n, 's');
      agent.session_history = {cb_uuid(n + 1, 'h'), cb_uuid(n + 2, 'h')};
      agent.baseline_fingerprint.assign(".env", 0x9d0e114b1f0c3eULL + static_cast<std::uint64_t>(n));
      project.agents.push_back(std::move(agent));
    }
    ws.projects.push_back(std::move(project));
  }
  for (int t = 0; t < 50; ++t) {
    workspace::Task task;
    task.id = cb_uuid(t, 't');
    task.title = fmt::format("Task {}: tidy the parser", t);
    task.details = "Line one.\nLine \"two\" with a tab\there.";
    task.project_id = ws.projects[static_cast<std::size_t>(t)].id;
    task.created_at = 1'760'300'000 + t;
    task.order = t;
    ws.tasks.push_back(std::move(task));
  }
  for (int h = 0; h < 2; ++h) {
    workspace::Host host;
    host.id = cb_uuid(h, 'h');
    host.alias = fmt::format("build-{}", h);
    host.label = host.alias;
    host.created_at = 1'760'400'000 + h;
    host.remote_base_root = "/srv/vantory";
    host.provisioned = true;
    ws.hosts.push_back(std::move(host));
  }
  return ws;
}

// The plug-in's state with agents.json in a HOME of the process's own, made once.
struct CbWorld {
  std::shared_ptr<enginelog::LineSink> previous = enginelog::install(std::make_shared<CbQuiet>());
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::string file_text;   // agents.json
  std::string reference;   // the answer, written once through the store and the writer
  std::string compact;     // Boost.JSON's compact text of agents.json
  std::string fault;       // why the world cannot be measured

  CbWorld() {
    app.manage(state);
    auto text = workspace_codec::encode(cb_workspace(home.path()));
    if (!text) {
      fault = "encode: " + text.error();
      return;
    }
    file_text = std::move(*text);
    store_testing::put(home.primary(), file_text);
    const workspace::Workspace copy = store::read_through(state->store(), *state);
    std::size_t agents = 0;
    for (const auto& p : copy.projects) agents += p.agents.size();
    if (copy.projects.size() != kCbProjects || agents != kCbProjects * kCbAgentsEach) {
      fault = fmt::format("the store read {} projects, {} agents", copy.projects.size(), agents);
      return;
    }
    if (auto written = copy.to_json(reference); !written) fault = "write: " + written.error();
    compact = boost::json::serialize(boost::json::parse(file_text));
  }
  ~CbWorld() {
    state.reset();
    enginelog::install(previous);
  }
};

CbWorld& cb_world() {
  static CbWorld made;
  return made;
}

// The counts of the answer, read once.
std::string cb_counts_fault(std::string_view answer) {
  const boost::json::value v = boost::json::parse(answer);
  const auto& projects = v.as_object().at("projects").as_array();
  std::size_t agents = 0;
  for (const auto& p : projects) agents += p.as_object().at("agents").as_array().size();
  if (projects.size() != kCbProjects || agents != kCbProjects * kCbAgentsEach)
    return fmt::format("the answer holds {} projects, {} agents", projects.size(), agents);
  return {};
}

void BM_workspace_load(benchmark::State& state) {
  CbWorld& world = cb_world();
  if (!world.fault.empty()) return state.SkipWithError(world.fault.c_str());
  if (auto fault = cb_counts_fault(world.reference); !fault.empty()) return state.SkipWithError(fault.c_str());
  CbSlot slot;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::optional<std::string> answer = cb_call(world.app, "workspace_load", slot);
    if (!answer) return state.SkipWithError(("no answer: " + slot.error_text()).c_str());
    if (*answer != world.reference) return state.SkipWithError("the answer differs from the reference");
    bytes += world.file_text.size();
    benchmark::DoNotOptimize(answer->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["answer_bytes"] = static_cast<double>(world.reference.size());
}

void BM_boost_json_reserialize(benchmark::State& state) {
  CbWorld& world = cb_world();
  if (!world.fault.empty()) return state.SkipWithError(world.fault.c_str());
  const fs::path file = world.home.primary();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = std::move(read).str();
    const std::string out = boost::json::serialize(boost::json::parse(text));
    if (out != world.compact) return state.SkipWithError("the serialized text differs from the reference");
    bytes += text.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["file_bytes"] = static_cast<double>(world.file_text.size());
}

constexpr int kDuAgents = 500;

// 500 local agents with a clone folder each and current figures for all of
// them, on the plug-in's state, made once.
struct DuWorld {
  std::shared_ptr<enginelog::LineSink> previous = enginelog::install(std::make_shared<CbQuiet>());
  testing_support::TempDir dir{"vantory-du-bench"};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::shared_ptr<disk::DiskSnapshotStore> store = std::make_shared<disk::DiskSnapshotStore>();
  std::vector<disk::UsageRow> rows;  // in agent id order, as the store keeps them
  std::string reference;             // the answer
  std::string fault;

  DuWorld() {
    app.manage(state);
    app.manage(store);
    workspace::Workspace ws;
    workspace::Project project;
    project.id = cb_uuid(0, 'p');
    project.name = "service";
    project.path = (dir.path() / "code").string();
    const std::int64_t now = disk::now_secs();
    for (int n = 0; n < kDuAgents; ++n) {
      workspace::Agent agent;
      agent.id = cb_uuid(n, 'a');
      const fs::path clone = dir.path() / ".vantory" / "projects" / "service" / agent.id;
      fs::create_directories(clone);
      agent.clone_path = clone.string();
      auto guard = store->begin_compute(agent.id);
      disk::UsageRow row{disk::clone_identity(clone), agent.id, clone, 1'000'000u + static_cast<std::uint64_t>(n),
                         static_cast<std::uint64_t>(n) * 4096u, now};
      if (!guard || !row.clone_id || !store->commit(*guard, row)) {
        fault = "could not store the figures of " + agent.id;
        return;
      }
      rows.push_back(std::move(row));
      project.agents.push_back(std::move(agent));
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.agent_id < b.agent_id; });
    ws.projects.push_back(std::move(project));
    *state->store().workspace.lock() = std::move(ws);
    reference = du_write(rows);
  }
  ~DuWorld() {
    state.reset();
    enginelog::install(previous);
  }

  static std::string du_write(const std::vector<disk::UsageRow>& rows) {
    boost::json::array out;
    out.reserve(rows.size());
    for (const disk::UsageRow& row : rows)
      out.push_back(boost::json::object{{"agentId", row.agent_id},
                                        {"divergedBytes", row.diverged_bytes},
                                        {"cacheBytes", row.cache_bytes},
                                        {"computedAt", row.computed_at}});
    return boost::json::serialize(out);
  }
};

DuWorld& du_world() {
  static DuWorld made;
  return made;
}

void BM_disk_usage_list(benchmark::State& state) {
  DuWorld& world = du_world();
  if (!world.fault.empty()) return state.SkipWithError(world.fault.c_str());
  CbSlot slot;
  for (auto _ : state) {
    std::optional<std::string> answer = cb_call(world.app, "disk_usage_list", slot);
    if (!answer) return state.SkipWithError(("no answer: " + slot.error_text()).c_str());
    if (*answer != world.reference) return state.SkipWithError("the answer differs from the reference");
    benchmark::DoNotOptimize(answer->data());
  }
  if (!world.store->inner_copy().computing.empty()) return state.SkipWithError("a walk was queued for a fresh agent");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDuAgents);
}

void BM_statx_and_write(benchmark::State& state) {
  DuWorld& world = du_world();
  if (!world.fault.empty()) return state.SkipWithError(world.fault.c_str());
  for (auto _ : state) {
    for (const disk::UsageRow& row : world.rows) {
      struct statx st {};
      if (::statx(AT_FDCWD, row.clone_path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0)
        return state.SkipWithError("statx failed");
      benchmark::DoNotOptimize(st.stx_btime.tv_nsec);
    }
    const std::string out = DuWorld::du_write(world.rows);
    if (out != world.reference) return state.SkipWithError("the written array differs from the reference");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDuAgents);
}

BENCHMARK(BM_workspace_load)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(1.0));
BENCHMARK(BM_boost_json_reserialize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(1.0));
BENCHMARK(BM_disk_usage_list)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(bench_brief::min_time(1.0));
BENCHMARK(BM_statx_and_write)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(bench_brief::min_time(1.0));

}  // namespace

BENCHMARK_MAIN();
