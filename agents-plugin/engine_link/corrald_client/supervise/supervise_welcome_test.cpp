// The welcome check as the frame loop applies it to a client: status, flags,
// stored identity and log lines by role and verdict.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/supervise/frame_loop.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace supervise_welcome_test {

namespace {

namespace cc = corrald_client;
// Stands for the application's own build number. The cases use kApp - 1 and kApp + 1 to fall just
// below and just above it, and the "newer" case expects both numbers spelled out in its log line.
constexpr std::uint64_t kApp = 1793084113;

class WelcomeServices : public sv_test::TestServices {
 public:
  // With no installed build id and dev_family false, judge_local_welcome compares the binary ids
  // first and falls back to the build numbers when they differ.
  cc::LocalBuildFacts facts{"bin-1", std::nullopt, kApp, false};
  // Left empty, it means that no deployed build is known for the host; such an engine is never
  // judged stale.
  std::optional<std::string> remote;
  cc::LocalBuildFacts local_build() override { return facts; }
  std::optional<std::string> remote_build(std::string_view) override { return remote; }
};

// Only the three values that the verdict depends on vary. The commit and features are fixed
// because the tests look for them on the client afterwards.
protocol::Welcome welcome_of(std::uint32_t protocol, std::optional<std::string> build, std::uint64_t number) {
  protocol::Welcome w;
  w.protocol_version = protocol;
  w.daemon_version = "0.9.1";
  w.build_id = std::move(build);
  w.build_number = number;
  w.commit = "c0ffee";
  w.features = {"setEffort"};
  w.engine_id = "0123456789abcdef";
  return w;
}

TEST(SuperviseWelcomeCheck, VerdictsByRole) {
  struct Case {
    const char* name;
    cc::ClientRole role;
    cc::Endpoint endpoint;
    protocol::Welcome w;
    // Copied to the client before the welcome. The status still becomes staleBinary, but no update
    // is armed and auto_swap is off.
    bool hold_stale;
    std::string_view want_status;  // status kind
    bool want_update_pending;
    std::string_view want_line;  // a line that must be there
  };
  // "primary ready" reports number 1, far below kApp, and still passes because equal build ids
  // settle the matter before numbers are compared. "primary stale" has another id and kApp - 1 <
  // kApp, so it is stale. "legacy ready" differs in id and has number 0, yet expects ready: a
  // legacy engine is not held to the build check.
  const std::vector<Case> cases = {
      {"primary ready", cc::ClientRole::Primary, cc::Endpoint::local(3044), welcome_of(2, "bin-1", 1), false, "ready",
       false, "INFO corrald.ready protocol=2 daemon_version=0.9.1 build=bin-1"},
      {"primary stale", cc::ClientRole::Primary, cc::Endpoint::local(3044), welcome_of(2, "old", kApp - 1), false,
       "staleBinary", true, "WARN corrald.stale_binary daemon_build=old app_build=bin-1 daemon_version=0.9.1"},
      {"primary stale held", cc::ClientRole::Primary, cc::Endpoint::local(3044), welcome_of(2, "old", kApp - 1), true,
       "staleBinary", false, "WARN corrald.stale_binary"},
      {"primary newer", cc::ClientRole::Primary, cc::Endpoint::local(3044), welcome_of(2, "new", kApp + 1), false,
       "ready", false, "INFO corrald.local_newer daemon_number=1793084114 app_number=1793084113"},
      {"primary protocol 3", cc::ClientRole::Primary, cc::Endpoint::local(3044), welcome_of(3, "bin-1", kApp), false,
       "versionSkew", false, "WARN corrald.version_skew daemon_protocol=3 app_protocol=2"},
      {"remote without deployed build", cc::ClientRole::Primary, cc::Endpoint::remote("h1", "/tmp/x.sock"),
       welcome_of(2, "x", 0), false, "ready", false,
       "WARN corrald.remote_build_unknown host_id=h1 — cannot tell whether the box daemon is stale"},
      {"peer protocol 1", cc::ClientRole::Peer, cc::Endpoint::local(5026), welcome_of(1, "x", 0), false, "versionSkew",
       false, "WARN corrald.peer_skipped port=5026 reason=versionSkew daemon_protocol=1 app_protocol=2"},
      {"legacy ready", cc::ClientRole::Legacy, cc::Endpoint::local(3045), welcome_of(2, "old", 0), false, "ready",
       false, ""},
  };
  for (const Case& c : cases) {
    // The capture, services and client are new for each case, so no line, counter or flag carries
    // over to the next one.
    testing_support::LogCapture log;
    WelcomeServices services;
    const cc::ClientPtr client = cc::CorraldClient::create(c.endpoint, c.role);
    client->hold_stale = c.hold_stale;
    cc::handle_welcome(client, c.w, services);
    EXPECT_EQ(cc::status_kind(client->status_now()), c.want_status) << c.name;
    EXPECT_EQ(client->update_pending.load(), c.want_update_pending) << c.name;
    if (!c.want_line.empty()) {
      // Exactly one match is wanted, so a line logged twice fails as well as a missing one.
      EXPECT_EQ(log.matching(c.want_line).size(), 1u) << c.name;
    }
    // A primary with a version skew is the one combination left out here. The peer row is skewed
    // too and must still store the commit and features.
    if (c.want_status != "versionSkew" || c.role != cc::ClientRole::Primary) {
      EXPECT_EQ(client->engine_commit.copy(), std::optional<std::string>("c0ffee")) << c.name;
      EXPECT_EQ(client->features_now(), std::vector<std::string>{"setEffort"}) << c.name;
    }
    const cc::CorraldStatus status = client->status_now();
    if (const auto* stale = std::get_if<cc::CorraldStatus::StaleBinary>(&status.state)) {
      EXPECT_EQ(stale->auto_swap, !c.hold_stale) << c.name;
    }
    EXPECT_EQ(services.migrations.load(), c.role == cc::ClientRole::Legacy ? 1 : 0) << c.name;
  }
}

TEST(SuperviseWelcomeCheck, AnUpdatedBuildEndsTheAwaitedUpdateAndAReadyEngineSupersedesLegacies) {
  testing_support::LogCapture log;
  WelcomeServices services;
  // The application now expects bin-2, so a bin-1 engine numbered kApp - 1 is stale, while the
  // second welcome matches by id.
  services.facts = {"bin-2", std::nullopt, kApp, false};
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(3044));
  const cc::ClientPtr legacy = cc::CorraldClient::create(cc::Endpoint::local(3045), cc::ClientRole::Legacy);
  client->legacy.set({legacy});
  // First a stale engine, then the updated one on the same client.
  cc::handle_welcome(client, welcome_of(2, "bin-1", kApp - 1), services);
  // The checks after the second welcome mean nothing unless the first one armed the update, so the
  // test stops here if it did not.
  ASSERT_TRUE(client->update_pending.load());
  // Set by hand to play an update in progress; the ready welcome has to clear it.
  client->update_running = true;
  cc::handle_welcome(client, welcome_of(2, "bin-2", kApp), services);
  EXPECT_EQ(cc::status_kind(client->status_now()), "ready");
  EXPECT_FALSE(client->update_pending.load()) << "the stale engine's retirement is disarmed";
  EXPECT_FALSE(client->update_running.load());
  EXPECT_TRUE(client->updated_at.copy().has_value());
  EXPECT_EQ(log.matching("INFO corrald.updated commit=c0ffee").size(), 1u);
  EXPECT_TRUE(legacy->superseded.load());
  // Counted over both welcomes: one migration and one store decision in total. In the table above,
  // a primary with no legacy clients starts no migration.
  EXPECT_EQ(services.migrations.load(), 1);
  EXPECT_EQ(services.redecisions.load(), 1);
  EXPECT_EQ(client->engine_build_id.copy(), "bin-2");
}

}  // namespace

}  // namespace supervise_welcome_test
