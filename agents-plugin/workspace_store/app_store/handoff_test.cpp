// The hand-off pass between a local and a host store, both in memory behind
// the link interface (the engine's own apply routine), with failures on demand.
#include "agents-plugin/workspace_store/app_store/handoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "agents-plugin/workspace_store/app_store/engine_backend_store.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "engine/store_core/apply.hpp"
#include "engine/store_core/hlc.hpp"

namespace handoff_test {

namespace {

using namespace store::engine_backend;
using store::handoff::hand_off;
using store::handoff::HandoffReport;

constexpr const char* kHoLocal = "11111111-0000-4000-8000-000000000001";
constexpr const char* kHoHost = "22222222-0000-4000-8000-000000000002";

class HoStore final : public EngineLink {
 public:
  store::StoreDoc doc;
  store::hlc::Clock clock;
  std::optional<std::string> snapshot_error;
  int fail_apply_at = -1;  // the index of the apply call to fail
  int applies = 0;

  explicit HoStore(const char* engine) : doc(store::StoreDoc::empty(engine)), clock{std::nullopt, store::hlc::node_of(engine)} {}

  std::expected<store::StoreDoc, std::string> snapshot() override {
    if (snapshot_error) return std::unexpected(*snapshot_error);
    return doc;
  }
  std::expected<std::uint64_t, ApplyError> apply(std::optional<std::uint64_t>, const std::vector<json::Value>& ops) override {
    if (applies++ == fail_apply_at) return std::unexpected(ApplyError{ApplyError::Kind::conflict, std::nullopt, {}});
    auto copy = store::apply_to_copy(doc, clock, ops, 1'800'000'000'000);
    if (!copy) return std::unexpected(ApplyError{ApplyError::Kind::op_invalid, std::nullopt, std::string(copy.error().first)});
    doc = std::move(copy->doc);
    clock = copy->clock;
    return doc.revision;
  }
  MigrateOutcome migrate(std::string_view, std::string_view) override { return {}; }

  void thread(const std::string& id, std::string state, std::optional<std::string> engine, std::optional<std::string> host,
              json::Object record = {}) {
    store::ThreadEntry t;
    t.project_id = "p";
    t.owner.state = std::move(state);
    t.owner.engine_id = std::move(engine);
    t.owner.host_id = std::move(host);
    record.insert_or_assign("id", id);
    t.record = std::move(record);
    doc.threads[id] = std::move(t);
  }
};

struct HoRun {
  std::vector<std::string> lines;
  HandoffReport report;
};

HoRun ho_run(HoStore& local, HoStore& host) {
  HoRun run;
  run.report = hand_off(local, host, "h1", [&](std::string_view l) { run.lines.emplace_back(l); });
  return run;
}

TEST(Handoff, HostWithoutStoreAndLocalUnavailable) {
  HoStore local(kHoLocal), host(kHoHost);
  host.snapshot_error = "engineWithoutStore";
  auto run = ho_run(local, host);
  EXPECT_FALSE(run.report.engine_id);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], "[vantory] INFO store.handoff host=h1 threads=0 outcome=failed reason=hostWithoutStore");
  host.snapshot_error.reset();
  local.snapshot_error = "connectFailed err=connect corrald: refused";
  run = ho_run(local, host);
  EXPECT_EQ(run.report.engine_id, kHoHost);
  EXPECT_EQ(run.lines[0], "[vantory] INFO store.handoff host=h1 threads=0 outcome=failed reason=localUnavailable:connectFailed");
}

TEST(Handoff, CachedWaitingAndStrays) {
  HoStore local(kHoLocal), host(kHoHost);
  // Up to date: nothing happens.
  local.thread("same", "cached", kHoHost, "h1", {{"label", "x"}});
  host.thread("same", "owned", kHoHost, std::nullopt, {{"label", "x"}});
  // Stale copy: refreshed from the host.
  local.thread("stale", "cached", kHoHost, "h1", {{"label", "old"}});
  host.thread("stale", "owned", kHoHost, std::nullopt, {{"label", "new"}});
  // Cached under an engine the host no longer runs: marked and handed over.
  local.thread("moved", "cached", "old-engine", "h1", {{"label", "m"}});
  // Waiting: handed to the host.
  local.thread("wait", "pendingHandoff", std::nullopt, "h1", {{"label", "w"}});
  // Owned here, with a stray copy on the host.
  local.thread("mine", "owned", kHoLocal, std::nullopt);
  host.thread("mine", "owned", kHoHost, std::nullopt);
  // Another host's thread is not touched.
  local.thread("other", "pendingHandoff", std::nullopt, "h2");

  auto run = ho_run(local, host);
  EXPECT_EQ(run.report.outcome, HandoffReport::Outcome::ok);
  EXPECT_EQ(run.report.threads, 2u);
  EXPECT_EQ(run.report.refreshed, 1u);
  EXPECT_EQ(run.report.pending, 1u);
  EXPECT_EQ(run.report.strays, 1u);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "[vantory] INFO store.handoff host=h1 thread=mine reason=strayHostCopy",
                           "[vantory] INFO store.handoff host=h1 thread=moved reason=hostEngineChanged",
                           "[vantory] INFO store.handoff host=h1 threads=2 outcome=ok",
                           "[vantory] INFO store.remote_cache host=h1 refreshed=1",
                       }));
  EXPECT_EQ(local.doc.threads.at("stale").record.at("label"), "new");
  for (const char* id : {"moved", "wait"}) {
    EXPECT_EQ(local.doc.threads.at(id).owner.state, "cached") << id;
    EXPECT_EQ(local.doc.threads.at(id).owner.engine_id, kHoHost) << id;
    EXPECT_EQ(host.doc.threads.at(id).owner.state, "owned") << id;
  }
  EXPECT_FALSE(host.doc.threads.contains("mine"));
  EXPECT_EQ(local.doc.threads.at("other").owner.state, "pendingHandoff");

  // A second pass has nothing left to do.
  run = ho_run(local, host);
  EXPECT_EQ(run.report.threads + run.report.refreshed + run.report.pending + run.report.strays, 0u);
  EXPECT_EQ(run.lines.size(), 2u);
}

TEST(Handoff, FailureOnTheThirdOfFive) {
  HoStore local(kHoLocal), host(kHoHost);
  for (int i = 0; i < 5; ++i) local.thread("t" + std::to_string(i), "pendingHandoff", std::nullopt, "h1");
  host.fail_apply_at = 2;
  auto run = ho_run(local, host);
  EXPECT_EQ(run.report.outcome, HandoffReport::Outcome::partial);
  EXPECT_EQ(run.report.threads, 2u);
  EXPECT_EQ(run.lines[0], "[vantory] INFO store.handoff host=h1 threads=2 outcome=partial reason=conflict");
  // The next pass resumes.
  run = ho_run(local, host);
  EXPECT_EQ(run.report.threads, 3u);
}

}  // namespace

// ---- The pass after a send to an agent -----------------------------------------

namespace {

// A store shared with the pass's own thread: every call under one mutex.
class HoShared final : public EngineLink {
 public:
  explicit HoShared(const char* engine) : store_(engine) {}
  std::expected<store::StoreDoc, std::string> snapshot() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    return store_.snapshot();
  }
  std::expected<std::uint64_t, ApplyError> apply(std::optional<std::uint64_t> rev,
                                                 const std::vector<json::Value>& ops) override {
    std::lock_guard lock(mutex_);
    ++calls_;
    return store_.apply(rev, ops);
  }
  MigrateOutcome migrate(std::string_view, std::string_view) override { return {}; }
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex_);
    return f(store_);
  }
  int calls() const { return calls_.load(); }

 private:
  std::mutex mutex_;  // a leaf; guards store_
  HoStore store_;
  std::atomic<int> calls_{0};
};

store::WorkspaceCell ho_workspace() {
  workspace::Workspace ws;
  workspace::Project p;
  p.id = "p";
  workspace::Agent remote;
  remote.id = "wait";
  remote.host_id = "h1";
  workspace::Agent local_agent;
  local_agent.id = "here";
  workspace::Agent elsewhere;
  elsewhere.id = "far";
  elsewhere.host_id = "h9";
  p.agents = {remote, local_agent, elsewhere};
  ws.projects.push_back(p);
  return store::WorkspaceCell(std::move(ws));
}

bool ho_wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Handoff, AfterTargetLockedRunsTheHostsPass) {
  auto local = std::make_shared<HoShared>(kHoLocal);
  auto host = std::make_shared<HoShared>(kHoHost);
  local->with([](HoStore& s) {
    s.thread("wait", "pendingHandoff", std::nullopt, "h1", {{"label", "w"}});
    return 0;
  });
  auto backend = std::make_shared<EngineStoreBackend>(local);
  auto cell = ho_workspace();

  // Nothing runs: no engine selected, an unknown agent, a local agent, an
  // agent whose host is not registered, or while no host is registered at all.
  store::handoff::after_target_locked(nullptr, cell, "wait");
  store::handoff::after_target_locked(backend, cell, "wait");
  backend->register_host_engine("h1", host, kHoHost);
  for (const char* agent : {"nobody", "here", "far"}) store::handoff::after_target_locked(backend, cell, agent);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(local->calls() + host->calls(), 0);

  // A send to the waiting thread's agent hands it to its host, cached here.
  store::handoff::after_target_locked(backend, cell, "wait");
  ASSERT_TRUE(ho_wait_for([&] {
    return local->with([](HoStore& s) { return s.doc.threads.at("wait").owner.state == "cached"; });
  }));
  EXPECT_EQ(local->with([](HoStore& s) { return s.doc.threads.at("wait").owner.engine_id; }), kHoHost);
  EXPECT_EQ(host->with([](HoStore& s) { return s.doc.threads.at("wait").owner.state; }), "owned");
  // The pass holds the host's sync lock: taking it waits for the pass's end.
  std::lock_guard done(*backend->host_sync_lock("h1"));
}

}  // namespace

}  // namespace handoff_test
