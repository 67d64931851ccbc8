// Codex configuration routed to the engine holding the agent's child: the
// agent's own engine and a legacy engine, both fake_engine (only the legacy
// one announces "codexConfig" and answers), and the list answer's reading.
#include "agents-plugin/page_commands/dispatch/gui/codex_config_route.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "json/parse_value.hpp"

namespace codex_config_route_test {

namespace cc = corrald_client;

// Text that does not parse fails the test and reads as null.
json::Value cr_json(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Shows that the route changes as soon as the legacy client notes the child, with no new
// RoutedCodexConfig made.
TEST(CodexConfigRoute, TheLegacyEngineHoldingTheChildIsAskedAndAnswers) {
  sv_test::ScriptedFake own(VANTORY_FAKE_ENGINE, R"("other")");
  // The script holds its answer until a request mentioning codexConfig arrives. The answer has a
  // fixed request_id, so it fits only the request that carries "codex-cfg-0"; keep config_list the
  // first configuration request on this link.
  sv_test::ScriptedFake legacy_engine(
      VANTORY_FAKE_ENGINE, R"("codexConfig")",
      "wait \"codexConfig\"\n"
      R"(send {"v":2,"agentId":"c1","msg":{"type":"event","payload":{"type":"control_response","response":)"
      R"({"subtype":"success","request_id":"codex-cfg-0","response":{"data":[)"
      R"({"name":"shell","stage":"stable","enabled":true,"displayName":"Shell"},)"
      R"({"name":"no-stage","enabled":true},)"
      R"({"name":"web","stage":"beta","enabled":false,"description":"Search"}]}}}}})"
      "\n");
  ASSERT_NE(own.port, 0);
  ASSERT_NE(legacy_engine.port, 0);
  const auto services = std::make_shared<sv_test::TestServices>("t");
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(own.port));
  const cc::ClientPtr legacy = cc::CorraldClient::create(cc::Endpoint::local(legacy_engine.port));
  cc::Supervision own_link(client, services);
  cc::Supervision legacy_link(legacy, services);
  // Features are known only once each engine has announced them, so asking earlier would give
  // false for both.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return client->has_feature("other") && legacy->has_feature("codexConfig"); }, e2e::kWait));
  // The agent's own client finds legacy engines through this list; without the entry, holder()
  // would fall back to `client`.
  client->legacy.with([&](std::vector<cc::ClientPtr>& v) { v.push_back(legacy); });

  gui::RoutedCodexConfig routed(client, "c1");
  EXPECT_FALSE(routed.codex_config_supported()) << "nothing holds c1: its own engine answers";
  legacy->note_child_live("c1");
  EXPECT_TRUE(routed.codex_config_supported());
  auto features = routed.config_list();
  ASSERT_TRUE(features) << features.error();
  // The scripted answer has three elements; "no-stage" lacks a stage and is passed over, leaving
  // two.
  const std::vector<gui::CodexFeature> want = {{"shell", "stable", true, "Shell", std::nullopt},
                                               {"web", "beta", false, std::nullopt, "Search"}};
  EXPECT_EQ(*features, want);
  EXPECT_EQ(own.log().find("codexConfig"), std::string::npos) << "the agent's own engine was asked";
  own_link.stop();
  legacy_link.stop();
}

TEST(CodexConfigRoute, AnswersWithoutAFeatureArrayAreEmptyAndAMissingLinkIsAnError) {
  // In turn: no `data`, `data` that is an object, a null root and an array root.
  for (std::string_view answer : {R"({})", R"({"data":{"name":"x"}})", R"(null)", R"([1])"})
    EXPECT_TRUE(gui::codex_features_of(cr_json(answer)).empty()) << answer;
  // The first element has an empty name, the second a string for `enabled`. The third is kept,
  // with its numeric displayName read as absent.
  EXPECT_EQ(gui::codex_features_of(cr_json(R"({"data":[{"name":"","stage":"s","enabled":true},)"
                                           R"({"name":"n","stage":"s","enabled":"yes"},)"
                                           R"({"name":"k","stage":"s","enabled":false,"displayName":7}]})")),
            (std::vector<gui::CodexFeature>{{"k", "s", false, std::nullopt, std::nullopt}}));

  // No Supervision is started for this client, so the request fails at once, and config_set hands
  // on the client's own error text.
  gui::RoutedCodexConfig unlinked(cc::CorraldClient::create(cc::Endpoint::local(1)), "c1");
  auto set = unlinked.config_set("shell", true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "corrald not connected");
}

}  // namespace codex_config_route_test
