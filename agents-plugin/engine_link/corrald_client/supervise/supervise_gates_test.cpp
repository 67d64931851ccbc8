// Request gates against the real corrald and fake_engine: what each request
// answers without a link, with an engine that lacks the feature, with one
// that never answers, and with the real engine's answers; request ids.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/gates.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "testing/files.hpp"

namespace supervise_gates_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;
namespace fs = std::filesystem;
using cc::Clock;

// Checks how requests to the engine end, by how far each one gets: no link, a feature the engine
// lacks, no answer before the deadline, and a real answer. Failures are compared as exact error
// words, and the client's gate maps are checked to be empty once requests have ended. GatesFake
// and GatesLinked pair a silent engine with a supervised client, while the last test uses the real
// engine through sv_test::Linked.
TEST(SuperviseGates, WithoutALinkEveryRequestFailsAtOnceAndLeavesNoGate) {
  const cc::ClientPtr c = cc::CorraldClient::create(cc::Endpoint::local(1));
  const auto start = Clock::now();
  EXPECT_EQ(cc::codex_config_request(*c, "a1", protocol::codex_config::List{}).error(), "corrald not connected");
  EXPECT_EQ(cc::cancel_workflow(*c, "a1", "run-1").error(), "corrald not connected");
  // The deadline has already passed, yet the answer is "unreachable" and not "timeout": the
  // missing link is reported first.
  EXPECT_EQ(cc::children_in_path(*c, "/tmp", Clock::now() - 1s).error(), "unreachable");
  EXPECT_FALSE(cc::request_history_refresh(*c));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(c->codex_gates.copy().empty());
  EXPECT_TRUE(c->cancel_gates.copy().empty());
  EXPECT_TRUE(c->path_gates.copy().empty());
  // The failed request still used its number.
  EXPECT_EQ(c->codex_seq.load(), 1u);
}

// A fake engine whose welcome announces `features` and which answers nothing.
struct GatesFake : sv_test::ScriptedFake {
  explicit GatesFake(std::string_view features) : ScriptedFake(VANTORY_FAKE_ENGINE, features) {}
};

struct GatesLinked {
  std::shared_ptr<sv_test::TestServices> services = std::make_shared<sv_test::TestServices>("t");
  cc::ClientPtr client;
  std::unique_ptr<cc::Supervision> supervision;
  explicit GatesLinked(std::uint16_t port) : client(cc::CorraldClient::create(cc::Endpoint::local(port))) {
    supervision = std::make_unique<cc::Supervision>(client, services);
  }
  bool ready(std::string_view feature) {
    return testing_support::eventually([&] { return client->is_ready() && client->has_feature(feature); }, e2e::kWait);
  }
};

TEST(SuperviseGates, AnEngineWithoutTheFeatureIsNotAsked) {
  // Announcing some other feature gives ready() something to wait for, so "unsupported" below is
  // judged against a welcome that has arrived.
  GatesFake fake(R"("other")");
  ASSERT_NE(fake.port, 0);
  GatesLinked l(fake.port);
  ASSERT_TRUE(l.ready("other"));
  EXPECT_EQ(cc::children_in_path(*l.client, "/work", Clock::now() + 1s).error(), "unsupported");
  EXPECT_FALSE(cc::request_history_refresh(*l.client));
  l.supervision->stop();
  EXPECT_EQ(fake.log().find("childrenByPath"), std::string::npos) << "nothing was sent";
  EXPECT_EQ(fake.log().find("historyRefresh"), std::string::npos) << "nothing was sent";
}

TEST(SuperviseGates, AnEngineThatNeverAnswers) {
  // With both features announced, these requests get past the feature check and are really sent.
  GatesFake fake(R"("childrenByPath","history")");
  ASSERT_NE(fake.port, 0);
  GatesLinked l(fake.port);
  ASSERT_TRUE(l.ready("childrenByPath"));
  // This request takes an absolute deadline, while the codex and cancel requests below take a
  // duration.
  EXPECT_EQ(cc::children_in_path(*l.client, "/work", Clock::now() + 200ms).error(), "timeout");
  EXPECT_TRUE(l.client->path_gates.copy().empty());
  EXPECT_EQ(cc::codex_config_request(*l.client, "a1", protocol::codex_config::List{}, 100ms).error(),
            "codexConfigTimeout");
  EXPECT_EQ(cc::cancel_workflow(*l.client, "a1", "run-7", 100ms).error(), "workflowCancelTimeout");
  // True although nothing answers: the result tells that the request went out, not that it was
  // served.
  EXPECT_TRUE(cc::request_history_refresh(*l.client));
  // A second codex request shows that numbering moves on after a timeout: codex-cfg-0, then
  // codex-cfg-1.
  EXPECT_EQ(cc::codex_config_request(*l.client, "a1", protocol::codex_config::List{}, 50ms).error(),
            "codexConfigTimeout");
  EXPECT_TRUE(l.client->codex_gates.copy().empty());
  EXPECT_TRUE(l.client->cancel_gates.copy().empty());
  // The fake writes its log in its own time. codex-cfg-1 belongs to the last request sent, so once
  // it shows up the earlier ones on the same connection are logged too.
  ASSERT_TRUE(testing_support::eventually([&] { return fake.log().find("codex-cfg-1") != std::string::npos; }));
  const std::string log = fake.log();
  EXPECT_NE(log.find(R"("requestId":"codex-cfg-0")"), std::string::npos) << log;
  // The id holds the process id and a counter: process 4321 sends history-4321-0 first.
  EXPECT_NE(log.find(fmt::format(R"("requestId":"history-{}-0")", ::getpid())), std::string::npos) << log;
  // A cancel carries no request id, only the run it names.
  EXPECT_NE(log.find(R"({"type":"workflowCancel","runId":"run-7"})"), std::string::npos) << log;
}

TEST(SuperviseGates, TheRealEngineAnswersChildrenByPathAndRefusesACancel) {
  sv_test::Linked l;
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(l.client->has_feature("childrenByPath"));
  const fs::path work = l.engine->dir() / "work";
  fs::create_directories(work);
  // Zero is a successful answer here, distinct from the error words above.
  EXPECT_EQ(cc::children_in_path(*l.client, work.string(), Clock::now() + e2e::kWait), 0u);
  l.client->attach_view("a1");
  // The helper runs the child in the engine's "work" directory, the same path asked about, so the
  // count goes from 0 to 1.
  ASSERT_TRUE(cc::send_spawn_frame(l.client, "a1", sv_test::fake_claude_spawn(*l.engine, VANTORY_FAKE_CLAUDE),
                                   cc::kBypassFalse));
  // Sending the spawn does not wait for the child, so counting straight away could still give 0.
  ASSERT_TRUE(testing_support::eventually([&] { return l.client->child_live_here("a1"); }, e2e::kWait));
  EXPECT_EQ(cc::children_in_path(*l.client, work.string(), Clock::now() + e2e::kWait), 1u);
  EXPECT_TRUE(l.client->path_gates.copy().empty());
  // A Claude child runs no workflows: the engine refuses the cancel.
  const auto cancel = cc::cancel_workflow(*l.client, "a1", "run-1");
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error(), "notAMuseAgent");
  // No child was ever spawned for "ghost", which gets a different word from a child of the wrong
  // kind.
  EXPECT_EQ(cc::cancel_workflow(*l.client, "ghost", "run-1").error(), "noChild");
}

}  // namespace

}  // namespace supervise_gates_test
