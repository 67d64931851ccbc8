// The attach facts, port slots with their reservations, the transport of a
// session name, and the mosh-or-SSH rules: the rules that decide at once in
// one table, the ones that start a background job against the loopback host.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/hosts/host_links/attach.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/hosts/host_links/reattach.hpp"
#include "agents-plugin/agents/creation/launch_prep/testing_meta.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace host_links_test {

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::LogCapture;
using transport::HostConn;
using transport::Transport;

// Finds the agent by project and agent id and asks port_slot_for for its slot. The workspace stays
// locked through that call, because p and a refer into it. The call may also make or drop
// reservations, so the order of at_slot calls in a test matters.
std::uint32_t at_slot(HlWorld& w, std::string_view project, std::string_view agent) {
  auto ws = w.state->store().workspace.lock();
  for (const auto& p : ws->projects) {
    if (p.id != project) continue;
    for (const auto& a : p.agents)
      if (a.id == agent) return host_links::port_slot_for(w.state->host_links, p, a);
  }
  // The recorded failure is what marks a miss, since 0 is also a real slot (a0 has it). It is
  // non-fatal, so the caller goes on with the 0.
  ADD_FAILURE() << "no agent " << agent;
  return 0;
}

}  // namespace

TEST(PortSlotFor, ReservationsKeepAgentsPreparedAtOnceApart) {
  // In p1, slots 0 and 3 are recorded by a0 and d, while b and c have none. The free slots
  // therefore start at 1, 2, 4.
  HlWorld w({hl_project("p1", {hl_agent("a0", 0), hl_agent("b"), hl_agent("c"), hl_agent("d", 3)}),
             hl_project("p2", {hl_agent("e")})});
  // Two agents prepared before either records a slot get different ones;
  // asking again gives each its own reservation back.
  EXPECT_EQ(at_slot(w, "p1", "b"), 1u);
  // Slot 1 is recorded by nobody yet. It is skipped because b's call above reserved it, which
  // leaves 2 as the smallest free slot.
  EXPECT_EQ(at_slot(w, "p1", "c"), 2u);
  EXPECT_EQ(at_slot(w, "p1", "b"), 1u);
  // A recorded slot is returned as it stands, without a search.
  EXPECT_EQ(at_slot(w, "p1", "a0"), 0u);
  // Slots are per project.
  EXPECT_EQ(at_slot(w, "p2", "e"), 0u);

  // Another agent records b's reserved slot (leaving 3): b moves on to the
  // smallest slot neither recorded nor reserved.
  w.edit([](workspace::Workspace& ws) { ws.projects[0].agents[3].port_slot = 1; });
  // Recorded are now 0 (a0) and 1 (d), and 2 is reserved for c, so the search ends at 3, the slot
  // d has just left.
  EXPECT_EQ(at_slot(w, "p1", "b"), 3u);
  // c records its reserved slot: its reservation is dropped, and b's new
  // one stays.
  w.edit([](workspace::Workspace& ws) { ws.projects[0].agents[2].port_slot = 2; });
  // This call is made for b, yet it also clears c's reservation: port_slot_for tidies the whole
  // project when it has to reserve or look up a reservation.
  EXPECT_EQ(at_slot(w, "p1", "b"), 3u);
  EXPECT_FALSE(w.state->host_links.reservations.contains("c"));
  // An agent that left its project loses its reservation.
  w.edit([](workspace::Workspace& ws) { ws.projects[0].agents.erase(ws.projects[0].agents.begin() + 1); });
  // Index 1 was b, whose reservation of slot 3 is still held at this point. The call for a0
  // returns its recorded slot before any tidying, as the check on "b" below confirms.
  EXPECT_EQ(at_slot(w, "p1", "a0"), 0u);  // a recorded slot drops nothing
  // The slot is of no interest here. The call is made for its effect on the reservations, to show
  // that work on p2 leaves those of p1 alone.
  at_slot(w, "p2", "e");
  EXPECT_TRUE(w.state->host_links.reservations.contains("b")) << "only port_slot_for over p1 drops p1's";
  // f has no recorded slot, so asking for it takes the path that tidies p1.
  w.edit([](workspace::Workspace& ws) { ws.projects[0].agents.push_back(hl_agent("f")); });
  // Recorded are 0 (a0), 2 (c) and 1 (d). Had b's reservation of 3 survived, f would get 4, so the
  // stale entry must be dropped before the search for a free slot.
  EXPECT_EQ(at_slot(w, "p1", "f"), 3u) << "the reservation of b, gone, is free again";
  EXPECT_FALSE(w.state->host_links.reservations.contains("b"));
}

TEST(ResolveAttachMeta, TheFactsOfLocalAndRemoteAgentsAndItsRefusals) {
  workspace::Agent local = hl_agent("loc", 4);
  local.clone_path = "/clones/loc";
  local.model = "opus";
  local.effort = "high";
  local.claude_session_id = "s-1";
  workspace::Agent pending = hl_agent("pen", 2);
  pending.preparation = "pending";
  // Copied from the pending agent, so that besides id and slot number the target lock is the one
  // difference. The two has_durable_slot checks below then turn on the lock alone.
  workspace::Agent locked = pending;
  locked.id = "lck";
  locked.port_slot = 5;
  locked.target_locked = true;
  workspace::Agent remote = hl_agent("rem", 1, "h1");
  // No host in this world has the id "h-gone", which leads to the refusal at the end of the test.
  workspace::Agent orphan = hl_agent("orf", 6, "h-gone");
  workspace::Host h1 = hl_host("h1", "box", "/home/u/.vantory");
  h1.remote_mosh_server_path = "/usr/bin/mosh-server";
  // Set to false and not left empty, so that the check below can tell a copied answer from an
  // unknown one: an empty optional does not equal false.
  h1.mosh_reachable = false;
  HlWorld w({hl_project("p1", {local, pending, locked, remote, orphan})}, {h1});

  auto got = host_links::resolve_attach_meta(*w.state, "loc");
  ASSERT_TRUE(got) << got.error();
  // Takes a copy. The lock is a temporary that ends with this statement, so the later calls do not
  // run with the workspace held.
  const workspace::Workspace ws = *w.state->store().workspace.lock();
  // The expected project and clone facts come from launch_prep's own builder, so the checks below
  // require both ways of building the meta to agree on them.
  const auto built = launch_prep_testing::attach_meta_for(ws, "loc");
  ASSERT_TRUE(built);
  EXPECT_EQ(got->project_id, built->project_id);
  EXPECT_EQ(got->project_path, built->project_path);
  EXPECT_EQ(got->sibling_clone_paths, built->sibling_clone_paths);
  EXPECT_EQ(got->clone_path, built->clone_path);
  EXPECT_EQ(got->claude_session_id, built->claude_session_id);
  EXPECT_EQ(got->model, "opus");
  EXPECT_EQ(got->effort, "high");
  EXPECT_TRUE(got->has_durable_slot);
  EXPECT_EQ(got->slot, 4u);
  EXPECT_FALSE(got->host);

  // A pending preparation offers its slot only with a settle latch or a
  // target lock.
  EXPECT_FALSE(host_links::resolve_attach_meta(*w.state, "pen")->has_durable_slot);
  // The slot number is filled in even when it is not durable. A caller has to look at
  // has_durable_slot before relying on it.
  EXPECT_EQ(host_links::resolve_attach_meta(*w.state, "pen")->slot, 2u);
  EXPECT_TRUE(host_links::resolve_attach_meta(*w.state, "lck")->has_durable_slot);

  auto far = host_links::resolve_attach_meta(*w.state, "rem");
  ASSERT_TRUE(far) << far.error();
  ASSERT_TRUE(far->host);
  EXPECT_EQ(far->host->host_id, "h1");
  EXPECT_EQ(far->host->ssh_target, "box");
  EXPECT_EQ(far->host->remote_base_root, "/home/u/.vantory");
  EXPECT_EQ(far->host->remote_mosh_server_path, "/usr/bin/mosh-server");
  EXPECT_EQ(far->host->mosh_reachable, false);
  // The socket is named after the host's alias ("box"), not its id ("h1"), and lies under the test
  // world's home.
  EXPECT_EQ(fs::path(far->host->control_path), w.home.path() / ".vantory" / "ssh" / "box.sock");

  // An unknown agent and a known agent whose host record is gone are refused with different texts,
  // so a caller can tell them apart.
  EXPECT_EQ(host_links::resolve_attach_meta(*w.state, "nobody").error(), "agent not found");
  EXPECT_EQ(host_links::resolve_attach_meta(*w.state, "orf").error(), "host not found for remote agent");
}

TEST(ResolveTransportBySession, LocalRemoteUnknownAndAMissingHost) {
  HlWorld w({hl_project("p1", {hl_agent("loc"), hl_agent("rem", 1, "h1"), hl_agent("orf", 2, "h-gone")})},
            {hl_host("h1", "box", "/b")});
  EXPECT_EQ(host_links::resolve_transport_by_session(*w.state, "vantory-p1-loc").value(), Transport::local());
  EXPECT_EQ(host_links::resolve_transport_by_session(*w.state, "vantory-p1-rem").value(),
            Transport::ssh("box", w.home.path() / ".vantory" / "ssh" / "box.sock"));
  // An agent "rem" exists, but in p1. Project and agent must both match, and a name that matches
  // no agent falls back to the local transport instead of failing.
  EXPECT_EQ(host_links::resolve_transport_by_session(*w.state, "vantory-p9-rem").value(), Transport::local());
  // Here the agent is found and its host is not. That is an error, not the local fallback, which
  // would point at a session on the wrong machine.
  EXPECT_EQ(host_links::resolve_transport_by_session(*w.state, "vantory-p1-orf").error(),
            "host not found for remote agent");
}

TEST(RemoteLaunchSpec, TheHostsSupportPathsAndItsClaudeCodeForClaudeAgentsOnly) {
  launch_prep::AttachMeta meta;
  meta.project_id = "p1";
  meta.claude_session_id = "s-9";
  const std::optional<std::string> claude = "/opt/claude/bin/claude";
  // One meta serves both kinds and the Claude Code path is passed each time, so the difference in
  // argv comes from the kind alone.
  for (const auto kind : {workspace::AgentKind::claude, workspace::AgentKind::codex}) {
    SCOPED_TRACE(static_cast<int>(kind));
    meta.kind = kind;
    auto launch = host_links::remote_launch_spec("a1", meta, "box", "/home/u/.vantory", 3100, claude);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(launch->tmux_conf, "/home/u/.vantory/support/tmux.conf");
    ASSERT_FALSE(launch->argv.empty());
    if (kind == workspace::AgentKind::claude) {
      EXPECT_EQ(launch->argv.front(), "/opt/claude/bin/claude");
      // The hooks settings are named by their path on the host, below the base root that was
      // passed in, not by a local path.
      EXPECT_NE(std::find(launch->argv.begin(), launch->argv.end(), "/home/u/.vantory/support/vantory-hooks-settings.json"),
                launch->argv.end());
    } else {
      EXPECT_EQ(launch->argv.front(), "codex") << "a Codex agent never runs the host's Claude Code";
    }
  }
  meta.kind = workspace::AgentKind::claude;
  // The byte 0xff occurs in no valid UTF-8 text. A base root containing it is refused as not
  // provisioned, before any command line is returned.
  EXPECT_EQ(host_links::remote_launch_spec("a1", meta, "box", "/home/\xff/.vantory", 3100, claude).error(),
            host_links::kHostNotProvisioned);
  // Without a known Claude Code path the bare command name is used. The meta still has its session
  // id here, which matters for the comparison with `continued` below.
  const auto plain = host_links::remote_launch_spec("a1", meta, "box", "/h", 3100, std::nullopt);
  EXPECT_EQ(plain->argv.front(), "claude");
  meta.claude_session_id.reset();
  // With no session id to resume and the last argument true, the command line gets "--continue".
  // `plain` was built earlier, with an id and the argument left at its default, and must not have
  // it.
  const auto continued = host_links::remote_launch_spec("a1", meta, "box", "/h", 3100, std::nullopt, true);
  EXPECT_NE(std::find(continued->argv.begin(), continued->argv.end(), "--continue"), continued->argv.end());
  EXPECT_EQ(std::find(plain->argv.begin(), plain->argv.end(), "--continue"), plain->argv.end());
}

// The rules that decide without starting anything.
TEST(ResolveMoshAttach, RulesThatDecideAtOnce) {
  // This directory stays empty. A row without a local client uses it as the whole PATH, so no mosh
  // program can be found.
  testing_support::TempDir no_mosh("vantory-nomosh");
  // The defaults describe a remote host on which everything favours mosh: client, server path,
  // reachable, 300 ms. A row names just what it changes, in the order of declaration. `line` has
  // no default, and each row must give one, because a null pointer cannot be made into the
  // string_view used below.
  struct Row {
    const char* name;
    bool remote = true;
    std::optional<std::string> force_ssh = {};
    std::optional<std::string> force_mosh = {};
    bool tripped = false;
    bool local_mosh = true;
    std::optional<std::string> server = "/opt/mosh-server";
    std::optional<bool> reachable = true;
    std::optional<std::uint64_t> sample = 300;
    bool mosh;
    const char* line;  // the decision's line, after "agent_id=a1 "; empty: none
  };
  // Several rows set conflicting facts to fix which rule wins. FORCE_SSH beats FORCE_MOSH and
  // counts when merely set, even to "". A tripped watchdog also beats FORCE_MOSH, while FORCE_MOSH
  // beats an unreachable host and a 5 ms round trip. The last two rows fix the threshold: 199 ms
  // stays on SSH, 200 ms goes to mosh.
  const std::vector<Row> rows = {
      {.name = "local agent", .remote = false, .mosh = false, .line = ""},
      {.name = "force ssh, even empty", .force_ssh = "", .force_mosh = "1", .mosh = false,
       .line = "INFO agent_attach.transport agent_id=a1 transport=ssh reason=force-ssh-env"},
      {.name = "tripped host", .force_mosh = "1", .tripped = true, .mosh = false,
       .line = "INFO agent_attach.transport agent_id=a1 transport=ssh reason=watchdog-tripped"},
      {.name = "force mosh without a client", .force_mosh = "1", .local_mosh = false, .mosh = false,
       .line = "WARN agent_attach.transport agent_id=a1 transport=ssh reason=force-mosh-no-local-client"},
      {.name = "force mosh", .force_mosh = "1", .reachable = false, .sample = 5, .mosh = true,
       .line = "INFO agent_attach.transport agent_id=a1 transport=mosh reason=force-mosh-env"},
      {.name = "no client", .local_mosh = false, .reachable = std::nullopt, .mosh = false,
       .line = "INFO agent_attach.transport agent_id=a1 transport=ssh mosh_reachable=None reason=no-local-client"},
      {.name = "no client, no server", .local_mosh = false, .server = std::nullopt, .mosh = false,
       .line = "INFO agent_attach.transport agent_id=a1 transport=ssh mosh_reachable=Some(true)"},
      {.name = "199 ms", .sample = 199, .mosh = false,
       .line = "INFO agent_attach.transport agent_id=a1 transport=ssh reason=low-rtt rtt_ms=199"},
      {.name = "200 ms", .sample = 200, .mosh = true,
       .line = "INFO agent_attach.transport agent_id=a1 transport=mosh mosh_reachable=Some(true)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so that a tripped host or a stored sample does not carry over to
    // the next.
    HlWorld w({hl_project("p1", {hl_agent("a1", 0, "h1")})}, {hl_host("h1", "nohost", "/b")});
    EnvGuard ssh_env("FORCE_SSH", row.force_ssh);
    EnvGuard mosh_env("FORCE_MOSH", row.force_mosh);
    // Declared outside the `if` so that a changed PATH lasts until the end of the row, past the
    // decision below.
    std::optional<EnvGuard> path;
    if (!row.local_mosh) path.emplace(EnvGuard::Unprefixed{}, "PATH", no_mosh.path().string());
    if (row.tripped) w.state->host_links.watchdog_tripped.ids.insert("h1");
    if (row.sample) w.state->rtt_samples["h1"] = *row.sample;
    std::optional<HostConn> conn;
    // For the local row conn stays empty, and the transport is derived from that same empty value.
    if (row.remote) {
      conn = HostConn{.id = "h1", .alias = "nohost", .control_path = "/nonexistent/nohost.sock",
                      .remote_base_root = "/b", .remote_mosh_server_path = row.server,
                      .mosh_reachable = row.reachable};
    }
    LogCapture logs;
    const auto got = host_links::resolve_mosh_attach(*w.state, "a1", conn, host_links::transport_for_host(conn));
    EXPECT_EQ(got.has_value(), row.mosh);
    if (got) {
      // Dereferencing is fine here: the rows that expect mosh keep the default server path.
      EXPECT_EQ(got->path, *row.server);
      EXPECT_EQ(got->locale, "C.UTF-8");
    }
    const auto lines = logs.matching("agent_attach.transport");
    // The local agent must log no transport line at all, not merely a different one.
    if (std::string_view(row.line).empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Fatal, because lines[0] is read next. A failure here also ends the test, so later rows do
      // not run.
      ASSERT_EQ(lines.size(), 1u);
      // Comparing the end ignores whatever the log puts before the level, yet still fails if a
      // field is added after the last one.
      EXPECT_TRUE(lines[0].ends_with(row.line)) << lines[0];
    }
    // Nothing was started: no job's set took the host.
    EXPECT_TRUE(w.state->host_links.mosh_detected.ids.empty());
    EXPECT_TRUE(w.state->host_links.mosh_reprobed.ids.empty());
  }
}

// A round trip over 1.5 s is not kept, so the next attach measures again.
TEST(ResolveMoshAttach, AnImplausibleRoundTripIsNotKept) {
  HlWorld w({hl_project("p1", {hl_agent("a1", 0, "h1")})}, {hl_host("h1", "box", "/b")});
  LogCapture logs;
  host_links::record_rtt_sample(*w.state, "h1", 1600);
  EXPECT_FALSE(w.state->rtt_samples.contains("h1"));
  EXPECT_EQ(logs.matching("INFO mosh.rtt host sample=implausible rtt_ms=1600").size(), 1u);
  // The bound is inclusive: exactly 1500 ms is stored, where 1600 ms above left the map without an
  // entry.
  host_links::record_rtt_sample(*w.state, "h1", 1500);
  EXPECT_EQ(w.state->rtt_samples.at("h1"), 1500u);
}

// Durations are cut to whole milliseconds; the bound is 1.5 s exactly.
TEST(ResolveMoshAttach, RoundTripDurationsAndTheirBound) {
  using namespace std::chrono;
  HlWorld w({hl_project("p1", {hl_agent("a1", 0, "h1")})}, {hl_host("h1", "box", "/b")});
  LogCapture logs;
  struct Row {
    nanoseconds rtt;
    std::optional<std::uint64_t> stored;  // none: dropped, the earlier sample stays
  };
  // 80.9 ms is cut to 80, not rounded to 81. One nanosecond over 1.5 s would also be cut to 1500,
  // so the bound has to be tested on the full duration, before the cut.
  const Row rows[] = {{microseconds(80'900), 80},
                      {milliseconds(1500), 1500},
                      {milliseconds(1500) + nanoseconds(1), std::nullopt},
                      {milliseconds(20), 20}};
  // The value the map should hold after each row: 80, 1500, 1500, 20. The first row stores a
  // sample, so it is set before it is first read.
  std::optional<std::uint64_t> held;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rtt.count());
    host_links::record_rtt_sample(*w.state, "h1", row.rtt);
    if (row.stored) held = row.stored;
    EXPECT_EQ(w.state->rtt_samples.at("h1"), *held) << "a new sample replaces the last";
  }
  // This is what proves the third row was dropped. The map cannot show it, as a stored 1500 would
  // look the same as the earlier sample. The count of one also shows that exactly 1500 ms was not
  // refused.
  EXPECT_EQ(logs.matching("INFO mosh.rtt host sample=implausible rtt_ms=1500").size(), 1u);
}

// The rules that start a job, against the loopback host with the real mosh.
TEST(ResolveMoshAttach, JobsDetectReprobeMeasureAndPreflightOnTheLoopbackHost) {
  remote_test::LoopbackSshd sshd;
  // The fixture gives its reason as text when it cannot run. Such a machine skips the test instead
  // of failing it.
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  EnvGuard ssh_env("FORCE_SSH", std::nullopt);
  EnvGuard mosh_env("FORCE_MOSH", std::nullopt);
  const Transport box = sshd.transport("box");
  const auto& ssh = std::get<Transport::Ssh>(box.where);
  // The waits below are longer than these budgets, for example 30 s for a detection that may take
  // 20 s, so a slow job can use its full time before the test gives up.
  const host_links::MoshBudgets budgets{.preflight = std::chrono::seconds(8), .detect = std::chrono::seconds(20),
                                        .rtt = std::chrono::seconds(10)};
  // The control socket comes from the fixture's transport, not from the world's home, so the
  // connection goes through the running loopback server.
  const auto conn_of = [&](const workspace::Host& h) {
    return HostConn{.id = h.id, .alias = h.alias, .control_path = ssh.control_path,
                    .remote_base_root = h.remote_base_root, .remote_mosh_server_path = h.remote_mosh_server_path,
                    .mosh_reachable = h.mosh_reachable};
  };
  // A world whose host h1 has the given mosh-server path and reachability.
  const auto world = [](std::optional<std::string> server, std::optional<bool> reachable) {
    workspace::Host h = hl_host("h1", "box", "/b");
    h.remote_mosh_server_path = std::move(server);
    h.mosh_reachable = reachable;
    return std::make_unique<HlWorld>(std::vector<workspace::Project>{hl_project("p1", {hl_agent("a1", 0, "h1")})},
                                     std::vector<workspace::Host>{h});
  };
  // Reads the host record anew on each call, so that a path or an answer saved by an earlier job
  // takes part in the next decision.
  const auto decide = [&](HlWorld& w) {
    return host_links::resolve_mosh_attach(*w.state, "a1", conn_of(*w.host("h1")), box, budgets);
  };

  {
    SCOPED_TRACE("no server path: one detection, which saves the path, whatever the login profile prints");
    // Bash reads one file or the other depending on how the shell is started, so both print extra
    // lines that detection has to keep out of the path.
    for (const char* file : {".bash_profile", ".bashrc"})
      testing_support::spill(sshd.home() / file, "echo 'Welcome to box'\necho 'Now using node v20.11.1'\n");
    auto held = world(std::nullopt, std::nullopt);
    HlWorld& w = *held;
    LogCapture logs;
    // Two attaches in a row, both without a server path. Neither waits for the detection, and the
    // count of "mosh_server=present" lines below shows that they caused one job, not two.
    EXPECT_FALSE(decide(w));
    EXPECT_FALSE(decide(w));
    EXPECT_EQ(logs.matching("transport=ssh mosh_reachable=None").size(), 2u);
    ASSERT_TRUE(testing_support::eventually([&] { return !logs.matching("INFO mosh.detect host").empty(); },
                                            std::chrono::seconds(30)));
    // Read as soon as the log line appears, so this relies on the job saving the path before it
    // logs.
    ASSERT_TRUE(w.host("h1")->remote_mosh_server_path.has_value());
    // Together with the next check this rejects a result with profile output stuck to it: a
    // greeting in front would break the leading slash, text behind would break the ending.
    EXPECT_TRUE(w.host("h1")->remote_mosh_server_path->ends_with("/mosh-server"));
    EXPECT_TRUE(w.host("h1")->remote_mosh_server_path->starts_with('/'));
    EXPECT_EQ(logs.matching("INFO mosh.detect host mosh_server=present").size(), 1u);
    // The next blocks use the same server and home directory, so the noisy profiles must go first.
    for (const char* file : {".bash_profile", ".bashrc"}) std::filesystem::remove(sshd.home() / file);
  }
  {
    SCOPED_TRACE("false: ssh, and one re-probe a run");
    auto held = world("/usr/bin/mosh-server", false);
    HlWorld& w = *held;
    // 400 ms is well above the 200 ms threshold, so the SSH decisions below come from the stored
    // false and not from a fast link.
    w.state->rtt_samples["h1"] = 400;
    LogCapture logs;
    EXPECT_FALSE(decide(w));
    EXPECT_FALSE(decide(w));
    EXPECT_EQ(logs.matching("transport=ssh mosh_reachable=Some(false)").size(), 2u);
    ASSERT_TRUE(testing_support::eventually([&] { return !logs.matching("INFO mosh.reprobe host").empty(); },
                                            std::chrono::seconds(20)));
    // The wait above ends at the first line. This pause gives a second re-probe, if one had been
    // started, time to log before the lines are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(logs.matching("INFO mosh.reprobe host").size(), 1u);
    // The loopback host answers mosh, and the answer is kept.
    EXPECT_EQ(logs.matching("INFO mosh.reprobe host reachable=true").size(), 1u);
    EXPECT_EQ(w.host("h1")->mosh_reachable, true);
  }
  {
    SCOPED_TRACE("no sample: ssh, a measurement; the next attach decides by it");
    auto held = world("/usr/bin/mosh-server", true);
    HlWorld& w = *held;
    LogCapture logs;
    EXPECT_FALSE(decide(w));
    // The line shows -1 when there is no sample, which no measured round trip can be.
    EXPECT_EQ(logs.matching("transport=ssh reason=no-rtt-sample rtt_ms=-1").size(), 1u);
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          // The measurement stores its result from another thread while this condition polls the
          // map, so the read needs the mutex.
          std::lock_guard lock(w.state->rtt_samples_mutex);
          return w.state->rtt_samples.contains("h1");
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(logs.matching("INFO mosh.rtt host rtt_ms=").size(), 1u);
    // Nothing but the stored sample has changed since the first call, and the reason moves from
    // no-rtt-sample to low-rtt.
    EXPECT_FALSE(decide(w));
    EXPECT_EQ(logs.matching("transport=ssh reason=low-rtt").size(), 1u) << "a loopback round trip is fast";
  }
  {
    SCOPED_TRACE("unknown and slow: the preflight runs now and is kept");
    auto held = world("/usr/bin/mosh-server", std::nullopt);
    HlWorld& w = *held;
    // The lowest value that does not count as a low round trip. With 199 the answer would be SSH
    // without a preflight.
    w.state->rtt_samples["h1"] = 200;
    LogCapture logs;
    // Unlike the jobs above, the preflight runs inside this call, so the results are checked at
    // once, without polling. The call can block for up to the preflight budget of 8 s.
    const auto got = decide(w);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, "/usr/bin/mosh-server");
    EXPECT_EQ(logs.matching("INFO mosh.preflight reachable=true").size(), 1u);
    // The connection was passed in with reachability unknown. The line already shows Some(true),
    // so the decision uses the fresh answer and not the one it was given.
    EXPECT_EQ(logs.matching("transport=mosh mosh_reachable=Some(true)").size(), 1u);
    EXPECT_EQ(w.host("h1")->mosh_reachable, true);
  }
}

}  // namespace host_links_test
