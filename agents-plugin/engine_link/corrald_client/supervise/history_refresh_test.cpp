// The "history-refresh" thread after an agent's removal, against fake_engine:
// it asks only an engine whose welcome lists "history", logs the outcome
// with the agent and the session, uses no request number without a link,
// and a thread the system refuses is "spawnFailed"; the send failure texts
// every send of the client reports.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/history_refresh.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace supervise_history_refresh_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;
using testing_support::eventually;

struct HrLinked {
  sv_test::ScriptedFake fake;
  std::shared_ptr<sv_test::TestServices> services = std::make_shared<sv_test::TestServices>("t");
  cc::ClientPtr client;
  std::unique_ptr<cc::Supervision> supervision;
  explicit HrLinked(std::string_view features)
      : fake(VANTORY_FAKE_ENGINE, features), client(cc::CorraldClient::create(cc::Endpoint::local(fake.port))) {
    supervision = std::make_unique<cc::Supervision>(client, services);
  }
};

TEST(HistoryRefreshThread, SentOnlyToAnEngineWithHistory) {
  struct Row {
    const char* name;
    std::optional<std::string> features;  // none: no link at all
    std::optional<std::string> session;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"no link", std::nullopt, "s-1", "INFO agent_remove.history_refresh agent=a1 session=s-1 outcome=notSent"},
      {"welcome without history", R"("childrenByPath")", "s-2",
       "INFO agent_remove.history_refresh agent=a1 session=s-2 outcome=notSent"},
      {"welcome with history", R"("history")", std::nullopt,
       "INFO agent_remove.history_refresh agent=a1 session=- outcome=sent"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<HrLinked> linked;
    cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(1));
    if (r.features) {
      linked = std::make_unique<HrLinked>(*r.features);
      ASSERT_NE(linked->fake.port, 0);
      client = linked->client;
      ASSERT_TRUE(eventually([&] { return client->is_ready(); }, e2e::kWait));
    }
    testing_support::LogCapture log;
    ASSERT_TRUE(cc::start_history_refresh("a1", r.session, client));
    ASSERT_TRUE(eventually([&] { return !log.matching("agent_remove.history_refresh").empty(); }));
    const auto lines = log.matching("agent_remove.history_refresh");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("[vantory] ") + r.line);
    const bool sent = std::string_view(r.line).ends_with("outcome=sent");
    // A request number is used only by a request that could go out.
    EXPECT_EQ(client->history_seq.load(), sent ? 1u : 0u);
    if (linked) {
      if (sent) {
        EXPECT_TRUE(eventually([&] {
          return linked->fake.log().find(fmt::format(R"("requestId":"history-{}-0")", ::getpid())) != std::string::npos;
        }));
      } else {
        EXPECT_EQ(linked->fake.log().find("historyRefresh"), std::string::npos) << linked->fake.log();
      }
      linked->supervision->stop();
    }
  }
}

TEST(HistoryRefreshThread, ARefusedThreadIsSpawnFailed) {
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(1));
  testing_support::LogCapture log;
  std::string name;
  const auto refused = cc::start_history_refresh(
      "a1", "s1", client, [&](std::string n, std::function<void()>) -> std::thread {
        name = std::move(n);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  EXPECT_EQ(refused, std::unexpected(std::string("spawnFailed")));
  EXPECT_EQ(name, "history-refresh");
  EXPECT_TRUE(log.matching("history_refresh").empty());
}

// Every send of the client reports its failures with the same texts.
TEST(HistoryRefreshThread, SendFailureTexts) {
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(1));
  EXPECT_EQ(client->send_here(std::nullopt, protocol::ClientMsg{protocol::Ping{}}).error(), "corrald not connected");
  HrLinked linked(R"("history")");
  ASSERT_NE(linked.fake.port, 0);
  ASSERT_TRUE(eventually([&] { return linked.client->is_ready(); }, e2e::kWait));
  const auto link = linked.client->current_link();
  ASSERT_TRUE(link);
  link->close();
  // A link closed under the sender is not connected either.
  EXPECT_EQ(linked.client->send_on(link, std::nullopt, protocol::ClientMsg{protocol::Ping{}}).error(),
            "corrald not connected");
  linked.supervision->stop();
}

}  // namespace

}  // namespace supervise_history_refresh_test
