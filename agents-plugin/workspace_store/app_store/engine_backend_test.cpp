// The engine backend's commit against scripted engine stores: the engine's own
// apply routine behind the link interface, with the answers the real engine
// never gives on demand (conflicts in a row, unknownKind, failing hosts).
#include "agents-plugin/workspace_store/app_store/engine_backend_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>

#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/migrate/migrate.hpp"
#include "engine/store_core/apply.hpp"
#include "engine/store_core/hlc.hpp"

namespace engine_backend_test {

namespace {

using namespace store::engine_backend;
using store::StoreDoc;

constexpr const char* kEbEngine = "0123abcd-0000-4000-8000-0000000000e1";

// An engine store in memory: applies batches with the engine's routine;
// `script` answers the next requests instead, one entry per request.
class EbFakeStore final : public EngineLink {
 public:
  using Answer = std::function<std::optional<ApplyError>(const std::vector<json::Value>&)>;
  StoreDoc doc;
  store::hlc::Clock clock;
  std::deque<Answer> script;
  std::vector<std::vector<json::Value>> applied;  // every apply request's operations
  std::vector<std::optional<std::uint64_t>> expects;
  bool snapshot_fails = false;
  bool accept_all = false;  // answer every batch with a new revision, applying nothing
  std::function<void()> on_snapshot;  // called at every snapshot request (set before another thread may ask)

  explicit EbFakeStore(StoreDoc d) : doc(std::move(d)), clock{std::nullopt, store::hlc::node_of(doc.engine_id)} {}

  std::expected<StoreDoc, std::string> snapshot() override {
    if (on_snapshot) on_snapshot();
    if (snapshot_fails) return std::unexpected(std::string("timedOut"));
    return doc;
  }
  std::expected<std::uint64_t, ApplyError> apply(std::optional<std::uint64_t> expect,
                                                 const std::vector<json::Value>& ops) override {
    applied.push_back(ops);
    expects.push_back(expect);
    if (!script.empty()) {
      auto answer = std::move(script.front());
      script.pop_front();
      if (auto e = answer(ops)) return std::unexpected(*e);
    }
    if (accept_all) return ++doc.revision;
    if (expect && *expect != doc.revision) return std::unexpected(ApplyError{ApplyError::Kind::conflict, doc.revision, {}});
    auto copy = store::apply_to_copy(doc, clock, ops, 1'800'000'000'000);
    if (!copy) return std::unexpected(ApplyError{ApplyError::Kind::op_invalid, std::nullopt, std::string(copy.error().first)});
    doc = std::move(copy->doc);
    clock = copy->clock;
    return doc.revision;
  }
  MigrateOutcome migrate(std::string_view, std::string_view) override { return {}; }
};

workspace::Workspace eb_workspace() {
  workspace::Workspace ws;
  ws.schema_version = 1;
  for (int p = 0; p < 2; ++p) {
    auto& project = ws.projects.emplace_back();
    project.id = "p" + std::to_string(p);
    project.name = "project";
    project.path = "/nonexistent/p";
    for (int a = 0; a < 2; ++a) {
      auto& agent = project.agents.emplace_back();
      agent.id = project.id + "a" + std::to_string(a);
      agent.label = "agent";
      agent.order = a;
    }
  }
  ws.projects[1].agents[0].host_id = "hostB";
  ws.projects[1].agents[1].host_id = "hostB";
  return ws;
}

workspace::Agent& eb_agent(workspace::Workspace& ws, std::string_view id) {
  for (auto& p : ws.projects)
    for (auto& a : p.agents)
      if (a.id == id) return a;
  std::abort();
}

void eb_remove(workspace::Workspace& ws, std::string_view id) {
  for (auto& p : ws.projects) std::erase_if(p.agents, [&](const workspace::Agent& a) { return a.id == id; });
}

StoreDoc eb_doc(const workspace::Workspace& ws) {
  auto doc = store::migrate::migrate_v1(*workspace_codec::encode(ws), {}, kEbEngine, 1'700'000'000'000, false);
  return *doc;
}

struct EbFixture {
  std::shared_ptr<EbFakeStore> local;
  std::shared_ptr<EngineStoreBackend> backend;
  workspace::Workspace memory;
  WriteSession session;

  explicit EbFixture(StoreDoc doc) : local(std::make_shared<EbFakeStore>(std::move(doc))) {
    backend = std::make_shared<EngineStoreBackend>(local);
    start_write();
  }
  void start_write() {
    auto base = backend->read_step(memory);
    EXPECT_TRUE(base);
    session.stale = false;
    session.base_unknown = false;
  }
};

ApplyError eb_conflict(std::optional<std::uint64_t> current) { return {ApplyError::Kind::conflict, current, {}}; }

TEST(EngineCommit, NothingChangedSendsNothing) {
  testing_support::LogCapture log;
  EbFixture f(eb_doc(eb_workspace()));
  // The first save after an import rewrites the thread keys once.
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  f.start_write();
  const auto sent = f.local->applied.size();
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  EXPECT_EQ(f.local->applied.size(), sent);
  EXPECT_TRUE(log.matching("store.apply").size() == 1);
}

TEST(EngineCommit, ConflictsRetriedThenExhausted) {
  testing_support::LogCapture log;
  EbFixture f(eb_doc(eb_workspace()));
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  f.start_write();
  const std::uint64_t at = f.local->doc.revision;

  // Five conflicts, with and without a current revision, then success.
  for (int i = 0; i < 5; ++i)
    f.local->script.push_back([i, at](const auto&) { return std::optional(eb_conflict(i % 2 ? std::nullopt : std::optional(at))); });
  f.memory.projects[0].name = "renamed";
  const auto before = f.local->applied.size();
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  EXPECT_EQ(f.local->applied.size() - before, 6u);
  EXPECT_TRUE(f.session.stale);
  EXPECT_EQ(log.matching("outcome=conflictRetried").size(), 1u);
  EXPECT_EQ(f.backend->known_revision(), f.local->doc.revision);

  // Six: exhausted, nothing applied, the base as it was.
  f.start_write();
  for (int i = 0; i < 6; ++i) f.local->script.push_back([](const auto&) { return std::optional(eb_conflict(1)); });
  f.memory.projects[0].name = "again";
  const auto revision = f.local->doc.revision;
  auto failed = f.backend->commit(f.session, f.memory);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "storeUnavailable");
  EXPECT_EQ(f.local->doc.revision, revision);
  EXPECT_EQ(log.matching("reason=conflictRetriesExhausted").size(), 1u);
  EXPECT_EQ(f.backend->base_of(f.session)->revision, revision);
}

TEST(EngineCommit, UnknownKindDropsWorkspaceKeys) {
  testing_support::LogCapture log;
  EbFixture f(eb_doc(eb_workspace()));
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  f.start_write();
  const auto unknown = [](const auto&) { return std::optional(ApplyError{ApplyError::Kind::op_invalid, std::nullopt, "unknownKind"}); };

  // Only workspace keys: they are dropped and the commit succeeds at once.
  f.memory.extra.emplace("futureKey", json::Value(1));
  f.local->script.push_back(unknown);
  auto before = f.local->applied.size();
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  EXPECT_EQ(f.local->applied.size() - before, 1u);
  EXPECT_EQ(log.matching("store.workspace_keys_unsupported ops_left=0").size(), 1u);

  // With another change: sent again without them, same expected revision.
  f.start_write();
  f.memory.extra.insert_or_assign("futureKey", json::Value(2));
  f.memory.projects[1].name = "x";
  f.local->script.push_back(unknown);
  before = f.local->applied.size();
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  ASSERT_EQ(f.local->applied.size() - before, 2u);
  EXPECT_EQ(f.local->applied.back().size(), 1u);
  EXPECT_EQ(f.local->expects.back(), f.local->expects[f.local->expects.size() - 2]);

  // unknownKind with nothing to drop is a refusal.
  f.start_write();
  f.memory.projects[1].name = "y";
  f.local->script.push_back(unknown);
  auto refused = f.backend->commit(f.session, f.memory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "storeOpInvalid reason=unknownKind");
}

TEST(EngineCommit, HostThreadsGoToTheirHostFirst) {
  testing_support::LogCapture log;
  StoreDoc doc = eb_doc(eb_workspace());
  auto& remote = doc.threads.at("p1a0").owner;
  remote.state = "cached";
  remote.engine_id = "host-engine";
  // p1a1 waits to be handed to hostB.
  auto& waiting = doc.threads.at("p1a1").owner;
  ASSERT_EQ(waiting.state, "pendingHandoff");
  EbFixture f(std::move(doc));
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  f.start_write();

  // Not registered: refused, nothing reaches the local engine.
  eb_agent(f.memory, "p1a0").label = "changed";
  const auto before = f.local->applied.size();
  auto offline = f.backend->commit(f.session, f.memory);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), "ownerEngineOffline:hostB");
  EXPECT_EQ(f.local->applied.size(), before);
  EXPECT_EQ(log.matching("outcome=refused reason=ownerEngineOffline").size(), 1u);

  // Registered: the host gets the patch, then the local engine the whole list.
  auto host = std::make_shared<EbFakeStore>(store::StoreDoc::empty("hhhhhhhh-0000-4000-8000-000000000000"));
  host->accept_all = true;
  host->script.push_back([](const auto&) { return std::optional<ApplyError>(); });
  host->script.push_back([](const auto&) { return std::optional(ApplyError{ApplyError::Kind::other, std::nullopt, "boom"}); });
  f.backend->register_host_engine("hostB", host, "host-engine");
  // Removing the waiting thread drops the host's stray copy; its failure is only logged.
  eb_remove(f.memory, "p1a1");
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  ASSERT_EQ(host->applied.size(), 2u);
  EXPECT_EQ(host->applied[0].at(0).at("op"), "threadPatch");
  EXPECT_FALSE(host->expects[0]);
  EXPECT_EQ(host->applied[1].at(0).at("op"), "threadDelete");
  EXPECT_EQ(log.matching("kind=strayDrop").size(), 1u);
  EXPECT_EQ(f.local->applied.size(), before + 1);

  // A host that fails: offline, and the local engine gets nothing.
  f.start_write();
  eb_agent(f.memory, "p1a0").label = "again";
  host->script.push_back([](const auto&) { return std::optional(ApplyError{ApplyError::Kind::other, std::nullopt, "closed early"}); });
  offline = f.backend->commit(f.session, f.memory);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), "ownerEngineOffline:hostB");
  EXPECT_EQ(log.matching("store.host_write host=hostB outcome=failed reason=closed").size(), 1u);
}

constexpr const char* kEbHostEngine = "hhhhhhhh-0000-4000-8000-000000000000";

// A doc whose thread p1a0 is a cached copy of hostB's (p1a1 waits to be
// handed to hostB), and a fixture past its first commit with hostB
// registered: an engine that takes every batch without applying it.
struct EbHostFixture {
  EbFixture f;
  std::shared_ptr<EbFakeStore> host = std::make_shared<EbFakeStore>(store::StoreDoc::empty(kEbHostEngine));

  static StoreDoc doc(const workspace::Workspace& ws = eb_workspace()) {
    StoreDoc d = eb_doc(ws);
    auto& remote = d.threads.at("p1a0").owner;
    remote.state = "cached";
    remote.engine_id = kEbHostEngine;
    return d;
  }
  EbHostFixture() : f(doc()) {
    EXPECT_TRUE(f.backend->commit(f.session, f.memory));
    f.start_write();
    host->accept_all = true;
    f.backend->register_host_engine("hostB", host, kEbHostEngine);
  }
};

// When the local engine refuses a commit whose host part hostB already took,
// hostB's hand-off pass starts at once and the failure line says so.
TEST(EngineCommit, RefusalAfterTheHostTookItsPartStartsItsHandoff) {
  using Answer = EbFakeStore::Answer;
  const Answer conflict = [](const auto&) { return std::optional(eb_conflict(1)); };
  struct Row {
    const char* what;
    std::vector<Answer> answers;  // the local engine's answers
    const char* error;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"conflicts exhausted", std::vector<Answer>(6, conflict), "storeUnavailable", "conflictRetriesExhausted"},
      {"invalid operation",
       {[](const auto&) { return std::optional(ApplyError{ApplyError::Kind::op_invalid, std::nullopt, "threadUnknown"}); }},
       "storeOpInvalid reason=threadUnknown", "threadUnknown"},
      {"unavailable",
       {[](const auto&) { return std::optional(ApplyError{ApplyError::Kind::other, std::nullopt, "closed"}); }},
       "storeUnavailable", "closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing_support::LogCapture log;
    EbHostFixture x;
    std::vector<std::string> started;
    x.f.backend->set_host_handoff_start([&](const std::string& host) {
      started.push_back(host);
      return true;
    });
    for (const auto& a : row.answers) x.f.local->script.push_back(a);
    eb_agent(x.f.memory, "p1a0").label = "changed";
    auto failed = x.f.backend->commit(x.f.session, x.f.memory);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), row.error);
    ASSERT_EQ(x.host->applied.size(), 1u) << "the host took its part first";
    EXPECT_EQ(started, std::vector<std::string>{"hostB"});
    const auto lines = log.matching(std::string("outcome=failed reason=") + row.reason);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" host_handoff=started host=hostB")) << lines[0];
  }

  // A second host that refuses its part: the first already took its own.
  {
    testing_support::LogCapture log;
    workspace::Workspace ws = eb_workspace();
    ws.projects[0].agents[0].host_id = "hostA";
    StoreDoc d = EbHostFixture::doc(ws);
    auto& other = d.threads.at("p0a0").owner;
    other.state = "cached";
    other.engine_id = "aaaaaaaa-0000-4000-8000-000000000000";
    other.host_id = "hostA";
    EbFixture f(std::move(d));
    ASSERT_TRUE(f.backend->commit(f.session, f.memory));
    f.start_write();
    auto a = std::make_shared<EbFakeStore>(store::StoreDoc::empty("aaaaaaaa-0000-4000-8000-000000000000"));
    a->accept_all = true;
    auto b = std::make_shared<EbFakeStore>(store::StoreDoc::empty(kEbHostEngine));
    b->script.push_back(rows[2].answers[0]);
    f.backend->register_host_engine("hostA", a, "aaaaaaaa-0000-4000-8000-000000000000");
    f.backend->register_host_engine("hostB", b, kEbHostEngine);
    std::vector<std::string> started;
    f.backend->set_host_handoff_start([&](const std::string& host) {
      started.push_back(host);
      return true;
    });
    eb_agent(f.memory, "p0a0").label = "changed";
    eb_agent(f.memory, "p1a0").label = "changed";
    const auto sent = f.local->applied.size();
    auto refused = f.backend->commit(f.session, f.memory);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "ownerEngineOffline:hostB");
    EXPECT_EQ(a->applied.size(), 1u);
    EXPECT_EQ(f.local->applied.size(), sent);
    EXPECT_EQ(started, std::vector<std::string>{"hostA"});
    const auto lines = log.matching("outcome=refused reason=ownerEngineOffline");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" host_handoff=started host=hostA")) << lines[0];
  }

  // Nothing to reconcile: a refusal of a local change only, and a commit the
  // local engine takes.
  testing_support::LogCapture log;
  EbHostFixture x;
  std::vector<std::string> started;
  x.f.backend->set_host_handoff_start([&](const std::string& host) {
    started.push_back(host);
    return true;
  });
  x.f.local->script.push_back(rows[1].answers[0]);
  x.f.memory.projects[0].name = "renamed";
  ASSERT_FALSE(x.f.backend->commit(x.f.session, x.f.memory));
  eb_agent(x.f.memory, "p1a0").label = "changed";
  ASSERT_TRUE(x.f.backend->commit(x.f.session, x.f.memory));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(log.matching("host_handoff=").size(), 0u);
}

// The default start runs the host's real pass on a thread of its own: hostB
// lacks p1a0 (its engine took the patch without applying it), so the pass
// hands p1a0 and the waiting p1a1 to it.
TEST(EngineCommit, RefusalAfterTheHostTookItsPartRunsItsPass) {
  testing_support::LogCapture log;
  EbHostFixture x;
  std::promise<void> asked;
  std::atomic<bool> once{false};
  x.host->on_snapshot = [&] {
    if (!once.exchange(true)) asked.set_value();
  };
  x.f.local->script.push_back(
      [](const auto&) { return std::optional(ApplyError{ApplyError::Kind::other, std::nullopt, "closed"}); });
  eb_agent(x.f.memory, "p1a0").label = "changed";
  ASSERT_FALSE(x.f.backend->commit(x.f.session, x.f.memory));
  EXPECT_EQ(log.matching("outcome=failed reason=closed").size(), 1u);
  EXPECT_EQ(log.matching("host_handoff=started host=hostB").size(), 1u);
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "no hand-off pass asked the host for its store";
  // The pass holds the host's sync lock: taking it waits for the pass's end.
  std::lock_guard done(*x.f.backend->host_sync_lock("hostB"));
  EXPECT_EQ(x.f.local->doc.threads.at("p1a0").owner.state, "cached");
  EXPECT_EQ(x.f.local->doc.threads.at("p1a1").owner.state, "cached");
  EXPECT_EQ(x.f.local->doc.threads.at("p1a1").owner.engine_id, kEbHostEngine);
  ASSERT_GE(x.host->applied.size(), 3u);
  EXPECT_EQ(x.host->applied[1].at(0).at("op"), "threadUpsert");
}

TEST(EngineCommit, BaseFollowsCommitsAndUnknownBaseRefuses) {
  testing_support::LogCapture log;
  EbFixture f(eb_doc(eb_workspace()));
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  // Two commits on one session: the second diffs against the replayed base.
  f.memory.projects[0].name = "renamed";
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  f.memory.projects[1].name = "renamed too";
  const auto before = f.local->applied.size();
  ASSERT_TRUE(f.backend->commit(f.session, f.memory));
  ASSERT_EQ(f.local->applied.size(), before + 1);
  EXPECT_EQ(f.local->applied.back().size(), 1u);
  EXPECT_EQ(f.backend->base_of(f.session)->revision, f.local->doc.revision);
  EXPECT_FALSE(f.session.base_unknown);

  f.session.base_unknown = true;
  f.memory.projects[0].name = "again";
  auto refused = f.backend->commit(f.session, f.memory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "storeUnavailable");
  EXPECT_EQ(log.matching("reason=baseUnknown").size(), 1u);
  EXPECT_EQ(f.local->applied.size(), before + 1);
}

}  // namespace

namespace {

// The words the link reads out of the engine's error messages.
TEST(StoreLinkReplies, WordTable) {
  using store::engine_backend::current_revision_of;
  using store::engine_backend::word_value;
  struct Case {
    const char* message;
    std::optional<std::uint64_t> current;
  };
  const Case cases[] = {
      {"storeConflict requestId=store-1 current=+42", 42},
      {"current=7 current=8", 7},
      {"conflict current=", std::nullopt},
      {"conflict current=4x", std::nullopt},
      {"conflict current=123456789012345678901", std::nullopt},
      {"conflict current=18446744073709551615", UINT64_MAX},
      {"no revision here", std::nullopt},
      {"tab\tcurrent=9\n", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(current_revision_of(c.message), c.current) << c.message;
  EXPECT_EQ(word_value("refused requestId=x", "reason=", "unknown"), "unknown");
  EXPECT_EQ(word_value("refused reason= requestId=x", "reason=", "unknown"), "");
  EXPECT_EQ(word_value("refused reason=unknownKind", "reason=", "unknown"), "unknownKind");
  EXPECT_EQ(word_value("step=c reason=notJson", "step=", ""), "c");
  EXPECT_TRUE(store::engine_backend::new_request_id().starts_with("store-"));
  EXPECT_EQ(store::engine_backend::new_request_id().size(), 38u);
}

TEST(EnginePin, FirstEngineIsKeptAndAnotherIsRefused) {
  store::engine_backend::EnginePin pin;
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string>>> steps = {
      {std::nullopt, std::nullopt},  // nothing pinned, nothing to pin
      {"A", std::nullopt},          {"A", std::nullopt}, {"B", "engineReplaced"},
      {std::nullopt, std::nullopt}, {"A", std::nullopt},  // the pin stayed on A
      {"", "engineReplaced"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(store::engine_backend::pin_engine_id(pin, steps[i].first), steps[i].second) << "step " << i;
  EXPECT_EQ(pin.id, "A");
}

}  // namespace

}  // namespace engine_backend_test
