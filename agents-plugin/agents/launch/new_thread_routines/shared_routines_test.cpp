// The shared routines against fake engines: a legacy engine's migration
// started once when the ready primary supersedes it, the peer refresh that
// attaches the other installation's engine and drops children its roster no
// longer lists, and the Muse profile read through a recording runner.
#include "agents-plugin/agents/launch/new_thread_routines/shared_routines.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/peer/peer_attach.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/frame_loop.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/secondary.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace shared_routines_test {

namespace {

namespace cc = corrald_client;
namespace fs = std::filesystem;
using link_test::FakeEngine;
using testing_support::eventually;

// Shared by local_build() and nt_welcome(), so the welcome reports the same build number as this
// side's own facts.
constexpr std::uint64_t kBuildNumber = 1793084113;

// The test's services with the real migration start in the frame loop.
class MigratingServices : public sv_test::TestServices {
 public:
  MigratingServices() : TestServices("token") {}
  cc::LocalBuildFacts local_build() override { return {"bin-1", std::nullopt, kBuildNumber, false}; }
  // Runs the test double's version as well as the real routine, so a test can wait on `migrations`
  // and still see the real message go out.
  void start_legacy_migration(const cc::ClientPtr& legacy) override {
    sv_test::TestServices::start_legacy_migration(legacy);
    new_thread::start_legacy_migration(legacy);
  }
};

// Matches local_build() in build id and build number, so the primary sees an engine of its own
// build.
protocol::Welcome nt_welcome() {
  protocol::Welcome w;
  w.protocol_version = 2;
  w.daemon_version = "0.9.1";
  w.build_id = "bin-1";
  w.build_number = kBuildNumber;
  w.commit = "c0ffee";
  return w;
}

std::size_t nt_count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches would count too: "aa" occurs
  // twice in "aaa". The needle used here can't overlap itself.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Goes through the migration in order: the legacy engine's own welcome asks too early and sends
// nothing, the primary's welcome marks it and sends once, and repeated asks add nothing.
TEST(LegacyMigration, StartsOnceWhenTheReadyPrimarySupersedesTheLegacyEngine) {
  testing_support::LogCapture log;
  // The ready answer lists two children, a1 and a2. They are where the expected total of 2 comes
  // from.
  auto fake = FakeEngine::start("ready 200 {\"children\":[\"a1\",\"a2\"]}\nsession\nwelcome\n");
  ASSERT_TRUE(fake);
  auto services = std::make_shared<MigratingServices>();
  const cc::ClientPtr primary = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary);
  cc::ClientPtr legacy;
  // attach_legacy() hands back the serving thread and fills `legacy` through the pointer, so the
  // client is checked before its first use.
  std::thread thread = cc::attach_legacy(primary, fake->port, services, &legacy);
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(eventually([&] { return legacy->is_ready(); }));
  // the welcome's ask may come just after the link shows ready
  EXPECT_TRUE(eventually([&] { return services->migrations.load() >= 1; })) << "its own welcome asks";
  EXPECT_FALSE(legacy->migration_started.load()) << "not marked yet: nothing is sent";

  // The primary's engine answers ready: the legacy is superseded and migrates.
  cc::handle_welcome(primary, nt_welcome(), *services);
  EXPECT_TRUE(legacy->superseded.load());
  EXPECT_TRUE(legacy->migration_started.load());
  EXPECT_EQ(legacy->migration_total.copy(), std::optional<std::uint32_t>(2));
  // Later welcomes and frames ask again; nothing more goes out.
  cc::handle_welcome(primary, nt_welcome(), *services);
  // Calls the routine directly on a client that is still marked and ready, so the started flag is
  // what holds back a second message.
  new_thread::start_legacy_migration(legacy);
  ASSERT_TRUE(eventually([&] { return fake->log_has("shutdownWhenIdle"); })) << fake->log_text();
  // Gives a wrongly repeated message time to reach the fake's log. Counting at once could pass
  // before the duplicate arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(nt_count(fake->log_text(), "shutdownWhenIdle"), 1u) << fake->log_text();
  EXPECT_EQ(log.matching(fmt::format("INFO corrald.migration_start legacy_port={} total=2", fake->port)).size(), 1u);

  // Stopping comes before the join, because the thread goes on serving the legacy link until it is
  // told to end.
  primary->stop();
  thread.join();
}

// Takes the conditions one at a time and checks that a refused or failed start leaves no trace: no
// started flag, no total and no log line.
TEST(LegacyMigration, OnlyAMarkedReadyLinkedPrimaryOrLegacyClient) {
  testing_support::LogCapture log;
  struct Case {
    const char* name;
    cc::ClientRole role;
    bool marked;
    bool ready;
  };
  // The first three rows stop at the role, the mark and the status check in turn. The last two
  // pass all of these, claim the flag and then fail in send_here().
  const std::vector<Case> cases = {
      {"a peer", cc::ClientRole::Peer, true, true},
      {"not marked", cc::ClientRole::Legacy, false, true},
      {"not ready", cc::ClientRole::Legacy, true, false},
      {"ready but without a link: the send fails", cc::ClientRole::Legacy, true, true},
      {"a primary without a link", cc::ClientRole::Primary, true, true},
  };
  for (const Case& c : cases) {
    // The client is created but never attached, so it has no link to send over even when its
    // status says ready.
    const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(3045), c.role);
    client->superseded.store(c.marked);
    if (c.ready) client->set_status(cc::CorraldStatus{cc::CorraldStatus::Ready{"0.9.1"}});
    new_thread::start_legacy_migration(client);
    // False for two reasons: the first three rows never claim the flag, and the last two give it
    // back after the failed send.
    EXPECT_FALSE(client->migration_started.load()) << c.name << ": a later call may still try";
    EXPECT_FALSE(client->migration_total.copy().has_value()) << c.name;
  }
  EXPECT_TRUE(log.matching("migration_start").empty());
}

// A loopback port nobody listens on.
std::uint16_t nt_silent_port() {
  // Starts a fake engine just to learn a port number, then destroys it so that nothing answers
  // there. Returns 0 when the fake can't start.
  auto fake = FakeEngine::start("");
  if (!fake) return 0;
  const std::uint16_t port = fake->port;
  fake.reset();
  return port;
}

// Runs the refresh three times: without an attach routine, with one that finds the peer, and with
// the peer ready, when its roster corrects the live set.
TEST(PeerRefresh, AttachesThePeerThenDropsWhatItsRosterNoLongerLists) {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir config{"vantory-config"};
  testing_support::EnvGuard config_home{testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME",
                                        config.path().string()};
  fs::create_directories(config.path() / std::string(kit::kNightlyIdentifier));
  auto fake = FakeEngine::start(
      "health 200 {\"flavor\":\"nightly\"}\nready 200 {\"children\":[\"a1\"]}\nsession\nwelcome\n");
  ASSERT_TRUE(fake);
  auto services = std::make_shared<sv_test::TestServices>("peer-token");
  const cc::ClientPtr primary = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary);

  std::mutex mutex;
  std::vector<std::thread> threads;
  new_thread::PeerEngines peers;
  cc::PeerAttachOptions options;
  options.services = services;
  // One port answers and one is silent, so exactly one peer client is expected.
  options.ports = {fake->port, nt_silent_port()};
  // Hands the peer threads to the test, which joins them at the end. The lambda refers to `mutex`
  // and `threads`, so both must outlive those threads.
  options.start_thread = [&](std::string, std::function<void()> body) {
    const std::lock_guard lock(mutex);
    threads.emplace_back(std::move(body));
    return true;
  };
  new_thread::refresh_peer_engines(primary, peers);
  EXPECT_TRUE(primary->peer_clients().empty()) << "nothing attaches before the routine is set";
  peers.set([options](const cc::ClientPtr& p) { cc::attach_or_spawn_peer(options, p); });

  new_thread::refresh_peer_engines(primary, peers);
  ASSERT_EQ(primary->peer_clients().size(), 1u);
  const cc::ClientPtr peer = primary->peer_clients().front();
  EXPECT_EQ(peer->port.copy(), fake->port);
  // The roster is read from ready peers alone, so the last refresh would skip this one if it ran
  // sooner.
  ASSERT_TRUE(eventually([&] { return peer->is_ready(); })) << fake->log_text();

  // A child this side still counts on the peer, which the peer no longer lists.
  peer->note_child_live("gone");
  // "a1" comes from the fake's ready answer and "gone" from the call above. The next refresh reads
  // a roster with just a1, so the set shrinks from two to one.
  ASSERT_EQ(peer->live_child_ids(), (std::vector<std::string>{"a1", "gone"}));
  new_thread::refresh_peer_engines(primary, peers);
  EXPECT_EQ(primary->peer_clients().size(), 1u) << "no second client for the port";
  EXPECT_EQ(peer->live_child_ids(), std::vector<std::string>{"a1"});

  primary->stop();
  for (std::thread& t : threads) t.join();
}

// Drives the profile read with canned script output, so parsing, error texts and the script call
// are checked without a host.
TEST(SpawnMuseProfile, ReadThroughTheRunner) {
  // Builds the script's answer for a file that was found: a header with the byte count, a newline,
  // then the body. "{nope" becomes "FILE 5", a newline and "{nope".
  const auto file = [](std::string_view body) { return fmt::format("FILE {}\n{}", body.size(), body); };
  struct Case {
    const char* name;
    std::expected<std::string, std::string> output;
    std::expected<std::optional<std::string>, std::string> want;
  };
  // A missing file and a file without default_profile both succeed with no profile, whereas
  // damaged content gives an error code. The runner's own error must come through word for word.
  const std::vector<Case> cases = {
      {"a profile", file(R"({"schema_version":1,"permissions":{"schema_version":1,"default_profile":":auto-review"}})"),
       std::optional<std::string>(":auto-review")},
      {"no file", std::string("MISSING\n"), std::optional<std::string>()},
      {"no profile set", file(R"({"permissions":{}})"), std::optional<std::string>()},
      {"too large", std::string("BIG\n"), std::unexpected(std::string("museSettingsTooLarge"))},
      {"not JSON", file("{nope"), std::unexpected(std::string("museSettingsCorrupt"))},
      {"another schema", file(R"({"schema_version":2})"), std::unexpected(std::string("museSettingsSchema"))},
      {"a profile that is no text", file(R"({"permissions":{"default_profile":7}})"),
       std::unexpected(std::string("museSettingsProfile"))},
      {"the host could not be reached", std::unexpected(std::string("host is unreachable over SSH")),
       std::unexpected(std::string("host is unreachable over SSH"))},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::chrono::milliseconds>> runs;
    const muse_config::ScriptRunner runner = [&](std::string_view script, std::chrono::milliseconds deadline) {
      runs.emplace_back(std::string(script), deadline);
      return c.output;
    };
    EXPECT_EQ(new_thread::read_spawn_muse_profile(runner), c.want) << c.name;
    // One run per read, in the error cases too: a failure is reported and not retried.
    ASSERT_EQ(runs.size(), 1u) << c.name;
    EXPECT_EQ(runs[0].first, muse_config::host_read_script()) << c.name;
    EXPECT_EQ(runs[0].second, std::chrono::milliseconds(15'000)) << c.name;
  }
}

}  // namespace

}  // namespace shared_routines_test
