/*
 * Checks the two status bodies, the client list and the test for the executable's presence against
 * states built by the shared test helpers. Health bodies are compared as whole strings, so key
 * order and spacing count too; ready bodies are parsed again and checked by key order and by
 * value. Tests whose result depends on the flavor fix that environment variable through ScopedEnv
 * first. The build id is taken early where time is measured, because computing it is slow enough
 * to spoil uptime and age figures.
 */
#include "engine/server/requests/status.hpp"
#include "engine/server/lifecycle/binary_present.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/build/build_info.hpp"
#include "engine/fleet/fleet.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/test_support.hpp"
#include "engine/server/requests/welcome.hpp"
#include "testing/temp_dir.hpp"

namespace {

using server_test::make_child;
using server_test::make_identity;
using server_test::make_shared_state;
using server_test::ScopedEnv;

// Takes the build id and number from the same functions the body uses, so just the protocol and
// daemon versions are pinned as literals. An absent id is written as a bare null, without quotes.
std::string build_prefix() {
  const auto id = protocol::engine_build_id();
  return std::string(R"("protocolVersion":2,"daemonVersion":"0.1.0","buildId":)") +
         (id ? "\"" + std::string(*id) + "\"" : std::string("null")) +
         ",\"buildNumber\":" + std::to_string(protocol::daemon_build_number());
}

// Boost.JSON objects iterate in insertion order and parsing keeps the order of the text, so the
// result shows the order in which the body wrote its keys.
std::vector<std::string> keys_of(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& member : o) out.emplace_back(member.key());
  return out;
}

// Must be the system clock, the one the report compares output stamps with; a steady clock value
// would give meaningless idle times.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(HealthBody, BareEngineAnswersExactlySevenKeys) {
  // Without this, a flavor set in the surrounding environment would add an eighth key.
  ScopedEnv flavor("CORRALD_FLAVOR", std::nullopt);
  // Hashing the executable for the build id takes a while under the sanitizers:
  // do it before the engine's clock starts.
  const std::string prefix = build_prefix();
  auto shared = make_shared_state();
  // The literal uptime of 0 holds as long as less than one second passes between making the state
  // and building the body.
  EXPECT_EQ(server::status_body(*shared), R"({"status":"ok",)" + prefix + R"(,"uptimeSeconds":0,"commit":"0a9fc429"})");
}

TEST(HealthBody, FullEngineAddsFlavorRoleTransportAndIdentityInOrder) {
  // Built before the shared state for the same reason as in the test above: the digest must not
  // count as uptime. It ends with a comma, ready for either tail.
  const std::string head = R"({"status":"ok",)" + build_prefix() + R"(,"uptimeSeconds":0,"commit":"0a9fc429",)";
  auto shared = make_shared_state("host");
  server::set_transport(*shared, true);
  server::set_identity(*shared, make_identity("e-1", "2"));
  const std::string tail = R"("role":"host","transport":"unix","engineId":"e-1","generation":"2"})";
  {
    // The inner scope restores the variable before the second guard sets it, so the two overrides
    // do not overlap.
    ScopedEnv flavor("CORRALD_FLAVOR", std::nullopt);
    EXPECT_EQ(server::status_body(*shared), head + tail);
  }
  // The flavour is read at every request.
  ScopedEnv flavor("CORRALD_FLAVOR", "dev");
  // The flavor goes between commit and role, which is why head and tail are split at this point.
  EXPECT_EQ(server::status_body(*shared), head + R"("flavor":"dev",)" + tail);
}

TEST(ReadyReport, EngineKeysInOrderAndRetiringAnswers503) {
  ScopedEnv flavor("CORRALD_FLAVOR", std::nullopt);
  // The injected source replaces a real memory reading, so memFreePct is known to be 42.
  auto shared = make_shared_state("host", [] { return std::optional<std::uint8_t>(42); });
  server::set_transport(*shared, false);
  server::set_identity(*shared, make_identity("e-1", "2"));
  shared->connections = 3;

  // No flavor key stands at the top level here, unlike in the health body; it is found inside
  // launcher. The clients come last, after the optional keys.
  const std::vector<std::string> keys = {
      "status",      "protocolVersion", "daemonVersion", "buildId",  "buildNumber",   "liveAgents",
      "busyAgents",  "connections",     "uptimeSeconds", "children", "machineClaudeProcs", "probeAgeMs",
      "memFreePct",  "limits",          "launcher",      "features", "commit",        "role",
      "transport",   "engineId",        "generation",    "clients"};

  const server::ReadyReport ready = server::ready_report(*shared);
  EXPECT_EQ(ready.status, 200u);
  const json::Object body = boost::json::parse(ready.body).as_object();
  // Comparing vectors checks the order as well as the set of keys.
  EXPECT_EQ(keys_of(body), keys);
  EXPECT_EQ(body.at("status"), "ready");
  EXPECT_EQ(body.at("connections"), 3);
  EXPECT_EQ(body.at("children"), json::Array{});
  // Nothing has been put into the facts cache, so both figures taken from it are null.
  EXPECT_TRUE(body.at("machineClaudeProcs").is_null());
  EXPECT_TRUE(body.at("probeAgeMs").is_null());
  EXPECT_EQ(body.at("memFreePct"), 42);
  EXPECT_EQ(boost::json::serialize(body.at("limits")), R"({"maxMachineProcs":24,"minMemFreePct":12})");
  EXPECT_EQ(boost::json::serialize(body.at("launcher")), R"({"binaryPresent":true,"flavor":null})");
  EXPECT_EQ(body.at("features").as_array().size(), 12u);
  EXPECT_EQ(ready.body.find(' '), std::string::npos);  // compact

  // The same state is reported again with just this flag changed, so a difference between the two
  // answers comes from retiring alone.
  shared->retiring = true;
  const server::ReadyReport retiring = server::ready_report(*shared);
  EXPECT_EQ(retiring.status, 503u);
  const json::Object retiring_body = boost::json::parse(retiring.body).as_object();
  EXPECT_EQ(retiring_body.at("status"), "retiring");
  // A retiring engine must not drop or reorder keys.
  EXPECT_EQ(keys_of(retiring_body), keys);
}

TEST(ReadyReport, BareEngineLeavesOutOptionalKeysAndNullsUnknownMemory) {
  ScopedEnv flavor("CORRALD_FLAVOR", "channels");
  // The source is set but has no figure to give, which must read as null and not as 0.
  auto shared = make_shared_state(std::nullopt, [] { return std::optional<std::uint8_t>(); });
  const json::Object body = boost::json::parse(server::ready_report(*shared).body).as_object();
  // These keys are absent altogether, not null, when their values are unset.
  for (const char* absent : {"role", "transport", "engineId", "generation"}) EXPECT_FALSE(body.contains(absent));
  EXPECT_TRUE(body.at("memFreePct").is_null());
  EXPECT_EQ(body.at("launcher").at("flavor"), "channels");
  EXPECT_EQ(body.at("clients"), json::Array{});
}

TEST(ReadyReport, ChildEntriesReportDirectoryIdleTimeAndReleasingList) {
  ScopedEnv flavor("CORRALD_FLAVOR", std::nullopt);
  testing_support::TempDir dir;
  auto shared = make_shared_state();

  auto live = make_child("a1", true, true);
  live->pid = 4242;
  live->cwd = dir.path().string();
  // The extra 500 ms is slack: the age is divided by 1,000 and cut, so the report still says 5 as
  // long as it is built within half a second of this line.
  live->last_output_ms->store(now_ms() - 5'500);
  live->cli_version = "2.1.0";
  auto gone_dir = make_child("a2", true, false);
  // A path below the temporary directory that is never created, so cwdPresent must be false.
  gone_dir->cwd = (dir.path() / "removed").string();
  gone_dir->last_output_ms->store(now_ms() + 60'000);  // a stamp in the future
  gone_dir->releasing->store(true);
  gone_dir->bypass_launch = true;
  shared->agents.with([&](auto& agents) { agents["a1"] = live; });
  // A child both live and unconfirmed is listed twice, live entries first.
  shared->unconfirmed_releases.with([&](auto& list) {
    list.push_back(gone_dir);
    // With the live table first, the entries come out as a1, a2, a1; the checks by index below
    // rely on this.
    list.push_back(live);
  });

  const json::Object body = boost::json::parse(server::ready_report(*shared).body).as_object();
  const json::Array& children = body.at("children").as_array();
  ASSERT_EQ(children.size(), 3u);
  // Three entries but one live agent: only a1 is in the agent table.
  EXPECT_EQ(body.at("liveAgents"), 1);
  EXPECT_EQ(body.at("busyAgents"), 1);

  const json::Object& first = children[0].as_object();
  // Checked apart from the full text below, so that a missing or moved key shows up as such.
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"agentId", "pid", "alive", "cwdPresent", "turnOpen", "backgroundShells",
                                      "idleSeconds", "rssKb", "busy", "autoContinueArmed", "cliVersion", "workflow",
                                      "openTasks", "releasing", "bypassLaunch"}));
  EXPECT_EQ(boost::json::serialize(first),
            R"({"agentId":"a1","pid":4242,"alive":true,"cwdPresent":true,"turnOpen":true,"backgroundShells":0,)"
            R"("idleSeconds":5,"rssKb":null,"busy":true,"autoContinueArmed":false,"cliVersion":"2.1.0",)"
            R"("workflow":false,"openTasks":0,"releasing":false,"bypassLaunch":false})");

  const json::Object& second = children[1].as_object();
  EXPECT_EQ(second.at("agentId"), "a2");
  EXPECT_EQ(second.at("cwdPresent"), false);
  // The future stamp is clamped; without that the unsigned difference would wrap to an enormous
  // idle time.
  EXPECT_EQ(second.at("idleSeconds"), 0);
  EXPECT_EQ(second.at("releasing"), true);
  EXPECT_EQ(second.at("bypassLaunch"), true);
  EXPECT_TRUE(second.at("cliVersion").is_null());
  // The repeated a1 comes from the unconfirmed list, since duplicates are not merged.
  EXPECT_EQ(children[2].at("agentId"), "a1");
}

// "openTasks" leaves out the agent's own live background shells, so an agent
// whose only work is such a shell reads busy with shells ("backgroundShells"),
// not with tasks, in the application.
TEST(ReadyReport, OpenTasksLeaveOutTheAgentsOwnLiveShells) {
  ScopedEnv flavor("CORRALD_FLAVOR", std::nullopt);
  struct Case {
    const char* name;
    // The first set is the live shells. A live shell that is also in the second set still counts
    // as an open task.
    child::TaskSets shells;
    std::uint64_t open_tasks;
  };
  // The agent has the single task t1 in each case. Live but not in the second set, it is left out
  // and gives 0; in both sets it counts and gives 1; in neither set it is a plain task and gives
  // 1.
  const std::vector<Case> cases = {
      {"the agent's own live shell", {{"t1"}, {}}, 0},
      {"a sub-agent's live shell", {{"t1"}, {"t1"}}, 1},
      {"a task that is no shell", {}, 1},
  };
  for (const Case& c : cases) {
    // A fresh state for each case keeps a child of the case before out of children, where entry 0
    // is read.
    auto shared = make_shared_state();
    auto agent = make_child("a1");
    agent->tasks->set({"t1"});
    agent->task_sets->set(c.shells);
    shared->agents.with([&](auto& agents) { agents["a1"] = agent; });
    const json::Object body = boost::json::parse(server::ready_report(*shared).body).as_object();
    const json::Object& entry = body.at("children").as_array().at(0).as_object();
    EXPECT_EQ(entry.at("openTasks"), c.open_tasks) << c.name;
    EXPECT_EQ(entry.at("backgroundShells"), c.shells.live.size()) << c.name;
    // An agent with openTasks 0 is still busy in the first case, so the one figure cannot stand in
    // for the other.
    EXPECT_EQ(entry.at("busy"), true) << c.name;
  }
}

TEST(ReadyReport, FleetFactsFromTheCache) {
  ScopedEnv flavor("CORRALD_FLAVOR", std::nullopt);
  auto shared = make_shared_state();
  auto measured = make_child("a1");
  measured->pid = 4242;
  auto unmeasured = make_child("a2");
  unmeasured->pid = 4243;
  shared->agents.with([&](auto& agents) {
    agents["a1"] = measured;
    agents["a2"] = unmeasured;
  });
  // The report carries the build id, a digest of this (sanitizer-sized) program:
  // taken here first, so the snapshot's age measures the report, not the digest.
  (void)protocol::engine_build_id();
  auto facts = std::make_shared<fleet::MachineFacts>();
  // Dated back by 1.5 s to give the age a known lower bound; the time the report takes can only
  // add to it.
  facts->taken = std::chrono::steady_clock::now() - std::chrono::milliseconds(1'500);
  facts->claude_procs = 7;
  // Pid 4242 belongs to a1. Pid 9999 belongs to no child and must be ignored, while 4243 of a2 is
  // missing and must read as null.
  facts->rss_kb = {{4242, 123'456}, {9999, 1}};
  shared->fleet_snapshot.set(facts);

  const json::Object body = boost::json::parse(server::ready_report(*shared).body).as_object();
  EXPECT_EQ(body.at("machineClaudeProcs"), 7);
  EXPECT_GE(body.at("probeAgeMs").as_int64(), 1'500);
  EXPECT_LT(body.at("probeAgeMs").as_int64(), 9'000);  // a fresh snapshot: no refresh was started
  EXPECT_FALSE(shared->fleet_refresh_running.load());
  // Entries are matched by agent id, so the check does not depend on the order of the agent table.
  for (const json::Value& child : body.at("children").as_array()) {
    if (child.at("agentId") == "a1") {
      EXPECT_EQ(child.at("rssKb"), 123'456);
    } else {
      EXPECT_TRUE(child.at("rssKb").is_null());
    }
  }

  // A snapshot whose count probe failed, taken "later" than now.
  auto failed = std::make_shared<fleet::MachineFacts>();
  // The count is left unset and the instant lies 5 s ahead, so one report covers both the null
  // count and the age clamped to 0.
  failed->taken = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  shared->fleet_snapshot.set(failed);
  const json::Object later = boost::json::parse(server::ready_report(*shared).body).as_object();
  EXPECT_TRUE(later.at("machineClaudeProcs").is_null());
  EXPECT_EQ(later.at("probeAgeMs"), 0);
}

TEST(ReadyReport, ClientsInConnectionOrderWithRunIdCutToEight) {
  server_test::LogCapture log;
  auto shared = make_shared_state();
  auto a = server::Connection::create(server::make_out_queue().first);
  auto b = server::Connection::create(server::make_out_queue().first);
  // Registered in the opposite order to creation: the list must still show a first, because it
  // follows the connection id and not the time of registering.
  auto rb = server::register_client(shared, b);
  auto ra = server::register_client(shared, a);
  // Fourteen characters, of which the first eight are kept: run-0123.
  a->set_run_id("run-0123456789");
  const std::vector<std::string> caps = {"browserRelay", "x"};
  // Only a says hello, so b shows what a silent client looks like: null label, null run id and no
  // capabilities.
  server::record_hello(*shared, *a, "Main", caps);

  const json::Array clients = server::clients_json(*shared);
  ASSERT_EQ(clients.size(), 2u);
  const json::Object& first = clients[0].as_object();
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"label", "capabilities", "runId8", "connectedAt"}));
  EXPECT_EQ(first.at("label"), "Main");
  EXPECT_EQ(boost::json::serialize(first.at("capabilities")), R"(["browserRelay","x"])");
  EXPECT_EQ(first.at("runId8"), "run-0123");
  EXPECT_GT(first.at("connectedAt").as_int64(), 0);
  const json::Object& second = clients[1].as_object();
  EXPECT_TRUE(second.at("label").is_null());
  EXPECT_TRUE(second.at("runId8").is_null());
  EXPECT_EQ(second.at("capabilities"), json::Array{});

  const json::Object body = boost::json::parse(server::ready_report(*shared).body).as_object();
  // The report must embed the same array that clients_json returns on its own, even after a trip
  // through text.
  EXPECT_EQ(body.at("clients"), clients);
}

TEST(BinaryPresence, RegularFilesDeletedSuffixAndLauncher) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "corrald";
  // The temporary stream is closed at the end of the statement, so the file exists before the link
  // to it is made.
  std::ofstream(file) << "x";
  std::filesystem::create_symlink(file, dir.path() / "link");
  std::filesystem::create_directory(dir.path() / "sub");
  struct Case {
    std::filesystem::path path;
    bool present;
  };
  // A link counts through its target and a directory does not count. For a path with the deleted
  // suffix the answer follows the path without it: corrald exists, so its suffixed form is
  // present, while the suffixed missing path is not.
  const Case cases[] = {
      {file, true},
      {dir.path() / "link", true},
      {dir.path() / "sub", false},
      {dir.path() / "missing", false},
      // The executable's link after the file was replaced at the same path.
      {file.string() + " (deleted)", true},
      {(dir.path() / "missing").string() + " (deleted)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(server::path_present(c.path), c.present) << c.path;

  // The third argument is the path the state holds for the executable, so both answers come from
  // the temporary directory and not from the running test program.
  EXPECT_TRUE(server::binary_present(*make_shared_state(std::nullopt, {}, file.string())));
  EXPECT_FALSE(server::binary_present(*make_shared_state(std::nullopt, {}, (dir.path() / "gone").string())));
}

}  // namespace
