// The store's engine client hooks with real engines and real clients: a
// supervised local primary client answering ready re-runs the backend
// decision, and a host client's remote cycle starts the host's store hand-off.
#include "agents-plugin/engine_link/store_hooks/client_hooks.hpp"
#include "agents-plugin/workspace_store/app_store/dev_decision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "agents-plugin/engine_link/corrald_client/remote/remote_cycle.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_recorders.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "agents-plugin/engine_link/store_hooks/store_link_test_support.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace client_hooks_e2e_test {

namespace {

namespace cc = corrald_client;
namespace co = store::cutover;
namespace eb = store::engine_backend;

// An engine with its store in `engine_dir`; on `socket` when given, else a port.
std::unique_ptr<e2e::Engine> ch_start(const std::filesystem::path& engine_dir,
                                      std::optional<std::filesystem::path> socket = std::nullopt) {
  // The caller's directory must outlive the returned engine. Both tests that call this declare
  // their `TempDir` first, so it is destroyed after the engine.
  e2e::EngineConfig cfg;
  if (socket) {
    cfg.listen = e2e::EngineConfig::Listen::socket;
    cfg.socket_path = *socket;
  }
  cfg.args.insert(cfg.args.end(), {"--engine-dir", (engine_dir / "channels").string()});
  // A failed start is reported with EXPECT and returned as null, because gtest's ASSERT macros
  // cannot be used in a function that returns a value. Each caller therefore has to ASSERT the
  // pointer before using it.
  auto engine = e2e::Engine::start(std::move(cfg));
  EXPECT_TRUE(engine) << (engine ? "" : engine.error());
  return engine ? std::move(*engine) : nullptr;
}

// The assembly's engine services: the client's re-decision goes to the store.
struct ChServices final : sv_test::TestServices {
  using TestServices::TestServices;
  // Not owned: the `StoreHooks` must stay alive for as long as a supervision can call these
  // services. While null, a re-decision reaches only the base class.
  const store::client_hooks::StoreHooks* hooks = nullptr;  // set before the supervision starts
  void redecide_store() override {
    TestServices::redecide_store();
    if (hooks) hooks->redecide_store();
  }
};

// The member order matters: `app` is built from `&state`, so `state` has to come first.
// Destruction runs in reverse, so `cut` goes before the app and the state it works with.
struct ChApp {
  store_testing::Home home;
  store::AppState state;
  std::shared_ptr<store::SystemApp> app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);
  co::CutoverState cut;
};

// A start without the engine stays on the file; once the supervised client
// answers ready the hook re-decides and the plain file is cut over.
TEST(StoreClientHooksE2e, LocalClientReadyRedecides) {
  testing_support::LogCapture log;
  testing_support::TempDir engine_dir;
  auto engine = ch_start(engine_dir.path());
  ASSERT_TRUE(engine);
  const std::uint16_t port = engine->endpoint().port;
  ChApp a;
  // The sample's 2 comes back as the project count checked after the cut-over, which shows that
  // the workspace then in memory holds the same projects.
  store_testing::put(a.home.primary(), store_testing::text_of(store_testing::sample(2)));

  auto recorder = std::make_shared<cc::recorders::RecordingApp>();
  auto client = cc::CorraldClient::create(cc::Endpoint::local(port), cc::ClientRole::Primary, recorder);
  recorder->set_primary(client);
  recorder->set_clients({client});
  co::CutoverEnv env;
  env.link = store_link_test::limits();
  env.app = a.app.get();
  env.state = &a.cut;
  env.engine = std::make_shared<store::client_hooks::ClientStatus>(client);
  const eb::LinkEndpoint ep{eb::EngineAddress::local(port), engine->token()};
  // The endpoint is captured by value, since the hooks keep a copy of `env` and call this from the
  // store's own threads.
  env.endpoint = [ep] { return std::optional<eb::LinkEndpoint>(ep); };
  env.workspace = a.home.primary();
  // The first decision below runs with no supervision started, so it has to sit out this whole
  // wait before it can answer engineUnreachable. A short wait keeps the test quick.
  env.ready_wait = std::chrono::milliseconds(300);
  const store::client_hooks::StoreHooks hooks(env);

  a.state.store.open_gate();
  const auto first = co::run(env, co::local_facts(env.workspace, std::nullopt));
  ASSERT_EQ(first.kind, co::DecisionOutcome::Kind::file);
  ASSERT_EQ(first.reason, "engineUnreachable");
  // `co::run` only returns its outcome; applying it records it as the last one. `redecide_store`
  // goes by that record, so without this step the hook would have nothing to act on.
  co::apply_outcome(env, first, false);
  hooks.redecide_store();  // no client yet: the last outcome still triggers, the run finds no engine
  // The hook returns before its run is over, so the flag is what tells when it is done. The client
  // is supervised only after that, which keeps the two runs apart.
  ASSERT_TRUE(testing_support::eventually([&] { return !a.cut.redecide_in_flight.load(); }, e2e::kWait));
  EXPECT_FALSE(a.state.store.selected_engine());

  auto services = std::make_shared<ChServices>(engine->token());
  services->hooks = &hooks;
  cc::Supervision supervision(client, services);
  ASSERT_TRUE(testing_support::eventually([&] { return a.state.store.selected_engine() != nullptr; }, e2e::kWait));
  // The engine can be selected while the run is still finishing, so the test also waits for the
  // flag to clear before it counts log lines.
  ASSERT_TRUE(testing_support::eventually([&] { return !a.cut.redecide_in_flight.load(); }, e2e::kWait));
  // This counts calls from the client, which may come more than once, hence a lower bound. The log
  // lines below count the runs themselves and are exact.
  EXPECT_GE(services->redecisions.load(), 1);
  // One line is from the direct call made before any supervision, the other from the client
  // answering ready. Only the second run found an engine, so the migrate and backend lines below
  // appear once.
  EXPECT_EQ(log.matching("store.cutover redecide trigger=engineReady").size(), 2u);
  EXPECT_EQ(log.matching("store.migrate mode=cutover outcome=ok").size(), 1u);
  EXPECT_EQ(log.matching("store.backend kind=engine reason=cutover").size(), 1u);
  EXPECT_EQ(a.state.workspace.lock()->projects.size(), 2u);
  // Attached now: a later ready answer re-decides nothing.
  hooks.redecide_store();
  EXPECT_EQ(log.matching("store.cutover redecide trigger=engineReady").size(), 2u);
  supervision.stop();
}

// A dev build beside an engine that offers no store: the client's welcome
// features decide, and the selection stays on the file.
TEST(StoreClientHooksE2e, DevSelectionReadsTheClientsFeatures) {
  testing_support::LogCapture log;
  // Started without `--engine-dir`, unlike the engines from `ch_start`; the features check below
  // confirms that this one does not offer `engineStore`.
  auto started = e2e::Engine::start({});
  ASSERT_TRUE(started) << started.error();
  auto engine = std::move(*started);
  const std::uint16_t port = engine->endpoint().port;
  ChApp a;
  store_testing::put(a.home.primary(), store_testing::text_of(store_testing::sample(1)));
  auto client = cc::CorraldClient::create(cc::Endpoint::local(port), cc::ClientRole::Primary,
                                          std::make_shared<cc::recorders::RecordingApp>());
  auto services = std::make_shared<sv_test::TestServices>(engine->token());
  cc::Supervision supervision(client, services);
  // Readiness has to be established first: the dev selection also logs engineWithoutStore when the
  // engine is not ready in time, so otherwise the line checked below would not prove that the
  // features were read.
  ASSERT_TRUE(testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait));
  const store::client_hooks::ClientStatus status(client);
  ASSERT_TRUE(status.is_ready());
  const auto features = status.features();
  ASSERT_TRUE(features);
  EXPECT_EQ(std::count(features->begin(), features->end(), "engineStore"), 0);

  co::CutoverEnv env;
  env.link = store_link_test::limits();
  env.app = a.app.get();
  env.state = &a.cut;
  env.engine = std::make_shared<store::client_hooks::ClientStatus>(client);
  const eb::LinkEndpoint ep{eb::EngineAddress::local(port), engine->token()};
  env.endpoint = [ep] { return std::optional<eb::LinkEndpoint>(ep); };
  env.workspace = a.home.primary();
  a.state.store.open_gate();
  // The flags are dev build = true and held = false. Either one reversed would end in another
  // reason (cutoverNotEnabled or held) before the features mattered.
  auto thread = store::spawn_dev_decision(env, true, false);
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(log.matching("store.backend kind=file reason=engineWithoutStore").size(), 1u);
  EXPECT_TRUE(log.matching("store.read").empty());
  EXPECT_FALSE(a.state.store.engine());
  supervision.stop();
  // `client` is still held here, so the weak pointer has not expired: the status turns false
  // because the link has ended, and the features go with it.
  EXPECT_FALSE(status.is_ready());
  EXPECT_FALSE(status.features());
}

// The remote side of the assembly: this machine is the host, its engine's
// socket is reached directly (no forward needed).
class ChSide final : public cc::RemoteSide {
 public:
  // `hooks` is kept by reference and must outlive this object.
  ChSide(std::string base_root, std::string token, const store::client_hooks::StoreHooks& hooks)
      : base_root_(std::move(base_root)), token_(std::move(token)), hooks_(hooks) {}
  std::expected<workspace::Workspace, std::string> reload_workspace() override {
    workspace::Workspace ws;
    workspace::Host h;
    // The same id appears in the client's remote endpoint, in the agent's `hostId` and in the
    // `host_engine` lookups; they have to agree for the hand-off to find its thread.
    h.id = "h1";
    h.alias = "box";
    h.remote_base_root = base_root_;
    ws.hosts.push_back(h);
    return ws;
  }
  std::expected<std::optional<cc::HostConn>, std::string> host_conn(const workspace::Host& host) override {
    // The path need not exist, because the socket is reached directly and no control operation is
    // expected.
    return std::optional<cc::HostConn>(cc::HostConn{host.id, "box", "/nonexistent/cm", host.remote_base_root});
  }
  std::expected<cc::RemoteEnsured, std::string> ensure(const workspace::Host&, const cc::HostConn&) override {
    return cc::RemoteEnsured{token_};
  }
  std::expected<void, std::string> control_op(const cc::HostConn&, std::string_view, const std::string&,
                                              const std::string&) override {
    // Answers success and only counts, so an unexpected forward shows up in the test's check for 0
    // and not as a failed cycle.
    forwards.fetch_add(1);
    return {};
  }
  std::unique_ptr<cc::HostSyncHandle> start_host_sync(const cc::ClientPtr& client, const cc::Endpoint& endpoint,
                                                      const std::string& token) override {
    // The handle goes to the cycle, which owns it from then on; dropping it is what unregisters
    // the host at the end of the test.
    starts.fetch_add(1);
    return hooks_.start_host_sync(client, endpoint, token);
  }

  // Atomic because the cycle's thread increments the counters while the test's thread reads them.
  std::atomic<int> forwards{0};
  std::atomic<int> starts{0};

 private:
  std::string base_root_;
  std::string token_;
  const store::client_hooks::StoreHooks& hooks_;
};

// The host client's cycle registers the host's engine with the engine
// backend once its link is served; the end of the link unregisters it.
TEST(StoreClientHooksE2e, HostCycleStartsTheHostSync) {
  testing_support::LogCapture log;
  testing_support::TempDir local_dir, host_dir, base{"ch-base"};
  // Binding a Unix socket does not create missing parent directories, so this one must exist
  // before the host engine starts.
  std::filesystem::create_directories(base.path() / "runtime");
  const auto host_socket = base.path() / "runtime" / "corrald.sock";
  auto local = ch_start(local_dir.path());
  auto host = ch_start(host_dir.path(), host_socket);
  ASSERT_TRUE(local && host);

  ChApp a;
  const eb::LinkEndpoint local_ep{eb::EngineAddress::local(local->endpoint().port), local->token()};
  // A thread of the host's agent waits in the local store for its host.
  const auto file = base.path() / "agents.json";
  store_testing::put(file, R"({"schemaVersion":1,"projects":[{"id":"p1","name":"one","path":"/x","createdAt":1,"agents":[)"
                           R"({"id":"remote-1","kind":"claude","label":"r","createdAt":1,"hostId":"h1"}]}]})");
  // Only the local engine imports the file. The host engine starts with an empty store, so
  // `remote-1` can reach it only through the hand-off.
  ASSERT_EQ(store_link_test::host_link(local_ep)->migrate(file.string(), "import").kind, eb::MigrateOutcome::Kind::migrated);
  auto backend = std::make_shared<eb::EngineStoreBackend>(store_link_test::host_link(local_ep));
  a.state.store.open_gate();
  // The engine backend is settled directly, with no decision run. That is why the environment
  // below leaves out the engine status, the endpoint and the workspace path.
  ASSERT_TRUE(a.state.store.settle(backend));
  co::CutoverEnv env;
  env.link = store_link_test::limits();
  env.app = a.app.get();
  env.state = &a.cut;
  const store::client_hooks::StoreHooks hooks(env);
  // A local endpoint has no host to hand off to.
  EXPECT_EQ(hooks.start_host_sync(nullptr, cc::Endpoint::local(1), "t"), nullptr);

  ChSide side(base.path().string(), host->token(), hooks);
  auto services = std::make_shared<sv_test::TestServices>(host->token());
  auto client = cc::CorraldClient::create(cc::Endpoint::remote("h1", host_socket.string()), cc::ClientRole::Primary,
                                          std::make_shared<cc::recorders::RecordingApp>());
  cc::CycleResult result;
  // `result` is written on this thread and may be read only after the join.
  std::thread cycle([&] { result = cc::remote_cycle(client, side, *services); });
  // A failed ASSERT returns from the test early, and destroying a joinable `std::thread`
  // terminates the process. Declared after `cycle`, this runs first: it stops the client so that
  // the cycle can end, then joins. On the normal path the thread is already joined and the join is
  // skipped.
  struct Stopper {
    cc::ClientPtr client;
    std::thread& cycle;
    ~Stopper() {
      client->stop();
      if (cycle.joinable()) cycle.join();
    }
  } stopper{client, cycle};
  // Registration follows the worker's first pass, so once the host engine is visible the thread
  // has been handed over and the host's store can be checked without another wait.
  ASSERT_TRUE(testing_support::eventually([&] { return backend->host_engine("h1").has_value(); }, e2e::kWait));
  EXPECT_EQ(side.starts.load(), 1);
  EXPECT_EQ(side.forwards.load(), 0);
  EXPECT_EQ(log.matching("store.host_engine host=h1 state=online").size(), 1u);
  // Read over a separate link straight to the host's engine, so the check does not depend on what
  // the local backend reports.
  const auto there = store_link_test::host_link({eb::EngineAddress::remote("h1", host_socket.string()), host->token()})->snapshot();
  ASSERT_TRUE(there);
  EXPECT_EQ(backend->host_engine("h1")->engine_id, there->engine_id);
  ASSERT_EQ(there->threads.count("remote-1"), 1u);
  EXPECT_EQ(there->threads.at("remote-1").owner.state, "owned");

  client->stop();
  // The cycle drops its sync handle before it returns, so after the join the host is already
  // unregistered and the checks below need no polling.
  cycle.join();
  EXPECT_TRUE(result);
  EXPECT_FALSE(backend->host_engine("h1"));
  EXPECT_EQ(log.matching("store.host_engine host=h1 state=offline").size(), 1u);
}

}  // namespace

}  // namespace client_hooks_e2e_test
