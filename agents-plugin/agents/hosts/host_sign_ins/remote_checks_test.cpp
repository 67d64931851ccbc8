// What a launch asks an agent's host, against the loopback host: whether
// Codex or Muse signed in there since the host's record last said (the
// harness gate's re-check, which records a sign-in it finds), and which
// transcripts the host keeps for the agent's working directory (a recorded
// session survives a listing that fails).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/creation/harness_gate/harness_gate.hpp"
#include "agents-plugin/agents/creation/session_resume/host_transcripts.hpp"
#include "agents-plugin/agents/hosts/host_sign_ins/remote_login.hpp"
#include "agents-plugin/agents/creation/session_resume/session_resolution.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/protocol/client_msg.hpp"
#include "testing/files.hpp"

namespace remote_checks_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using workspace::AgentKind;

// Keeps what it was handed; the host's engine speaks every wire.
class RcSink final : public gui::SpawnSink {
 public:
  int sent = 0;
  // Both wire features are reported, so one sink serves the Codex launches and the Muse launches.
  std::optional<std::vector<std::string>> engine_features() const override {
    return std::vector<std::string>{"codexAppServer", "museMsp"};
  }
  // Every frame is accepted, so an error string returned by a gate call does not come from the
  // send.
  std::expected<void, std::string> send_spawn_frame(std::string_view, const protocol::Spawn&, bool) override {
    ++sent;
    return {};
  }
};

// Both agents of the gate test sit on host h1, the id the re-check is built with; only their kind
// sets them apart.
workspace::Agent rc_agent(std::string id, AgentKind kind) {
  workspace::Agent a = host_links_test::hl_agent(std::move(id), std::nullopt, "h1");
  a.kind = kind;
  return a;
}

// Fits the two kinds tested here. Any kind other than codex gets "muse" as its program, and a kind
// that is neither codex nor muse leaves the provider at its default.
gui::LaunchPlan rc_plan(const workspace::Agent& agent) {
  gui::LaunchPlan plan;
  plan.agent_id = agent.id;
  plan.cwd = "/srv/clones/p/" + agent.id;
  plan.argv = {agent.kind == AgentKind::codex ? "codex" : "muse"};
  if (agent.kind == AgentKind::codex) plan.provider = protocol::CodexWireSpawn{};
  if (agent.kind == AgentKind::muse) plan.provider = protocol::MuseMsp{};
  return plan;
}

// The host's fake codex and muse on its login PATH.
void rc_fakes_on_host(const remote_test::LoopbackSshd& sshd) {
  const fs::path bin = sshd.scratch() / "bin";
  fs::create_directories(bin);
  // This overload of create_symlink throws when the link exists, so the fakes can be set up once
  // per loopback host.
  fs::create_symlink(VANTORY_FAKE_CODEX, bin / "codex");
  fs::create_symlink(VANTORY_FAKE_MUSE, bin / "muse");
  // The folder is put in front of PATH, so the fakes win over a codex or muse installed on the
  // machine. The single quotes keep the folder's path literal, while $PATH stays in double quotes
  // and is expanded by the login shell.
  std::ofstream(sshd.home() / ".bash_profile") << "export PATH='" << bin.string() << "':\"$PATH\"\n";
}

// The credential is a path relative to the host's home, and its parent folders are made on the
// way. The temporary stream closes at the end of its statement, so the file is complete before the
// next gate call looks for it.
void rc_sign_in(const remote_test::LoopbackSshd& sshd, const char* credential) {
  const fs::path file = sshd.home() / credential;
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"auth_mode":"chatgpt"})";
}

// The blocks share one world and one host and depend on their order: the Codex credential written
// in the first is still there in the second, and the second must take its backup file away before
// Muse's sign-in can be saved.
TEST(RemoteLoginRecheck, TheGateAsksTheHostAndRecordsWhatItFinds) {
  workspace::Host box = host_links_test::hl_host("h1", "box", "/srv/base");
  // Both program paths are on the record from the start, which leaves the sign-in as the thing the
  // blocks vary.
  box.remote_codex_path = "/opt/codex";
  box.remote_muse_path = "/opt/muse";
  const workspace::Agent codex = rc_agent("c1", AgentKind::codex);
  const workspace::Agent muse = rc_agent("m1", AgentKind::muse);
  host_links_test::HlWorld w({host_links_test::hl_project("p", {codex, muse})}, {box});
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  rc_fakes_on_host(sshd);

  // One launch's gate: a probe of the host's record as it is now, its
  // sign-in questions answered by the re-check (counted).
  int asked = 0;
  // The probe is built anew for each call from the current record. One kept across calls would go
  // on showing the flags from before a sign-in was recorded.
  const auto gate = [&](const workspace::Agent& agent) {
    const gui::HostProbe::LoginCheck recheck = gui::remote_login_recheck(*w.state, std::string("h1"), 20s);
    const gui::HostProbe probe(*w.host("h1"), [&](AgentKind kind) {
      ++asked;
      return recheck(kind);
    });
    RcSink sink;
    // Success is turned into the string "sent", so that a launch let through and a refusal compare
    // the same way.
    auto sent = gui::harness_gate(sink, probe, agent, rc_plan(agent), "h1");
    return sent ? std::string("sent") : sent.error();
  };
  // Reads the workspace back from the store's files instead of from memory, so the tests can check
  // the two separately. If h1 is absent, a default host is returned.
  const auto on_disk = [&] {
    auto ws = store::reload_workspace(*w.state);
    EXPECT_TRUE(ws);
    for (const workspace::Host& h : ws->hosts)
      if (h.id == "h1") return h;
    return workspace::Host{};
  };

  {
    SCOPED_TRACE("Codex signs in between two launches");
    LogCapture log;
    EXPECT_EQ(gate(codex), "harnessLoginRequired");
    EXPECT_FALSE(w.host("h1")->codex_authed);
    rc_sign_in(sshd, ".codex/auth.json");
    EXPECT_EQ(gate(codex), "sent");
    // One question per gate so far: the first was answered no, the second yes.
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(w.host("h1")->codex_authed);
    EXPECT_TRUE(on_disk().codex_authed);
    EXPECT_EQ(log.matching("INFO host.codex_login.verified host_id=h1").size(), 1u);
    // Recorded now: the next launch does not ask the host.
    EXPECT_EQ(gate(codex), "sent");
    EXPECT_EQ(asked, 2);
  }
  {
    SCOPED_TRACE("a refused save still lets the launch go on");
    {
      // Clears the flag in memory and on disk while the credential stays on the host, so the next
      // gate has to ask again and gets a yes. The inner scope releases the guard before that gate,
      // because the re-check takes the store's write lock itself.
      auto guard = store::lock_for_write(w.state->store(), *w.state);
      ASSERT_TRUE(guard);
      guard->workspace().hosts.at(0).codex_authed = false;
      ASSERT_TRUE(store::save(*guard));
    }
    // A backup of a newer schema makes every save fail.
    store_testing::put(w.home.path() / ".vantory" / "workspace-backup.json",
                       store_testing::with_version(store_testing::sample(1), 3));
    LogCapture log;
    // The launch follows the host's answer, not the outcome of the save.
    EXPECT_EQ(gate(codex), "sent");
    const auto refused = log.matching("WARN host.codex_login.verified host_id=h1 persisted=false err=");
    EXPECT_EQ(refused.size(), 1u);
    EXPECT_FALSE(w.host("h1")->codex_authed) << "memory keeps what was saved";
    EXPECT_FALSE(on_disk().codex_authed);
    // Without this removal the Muse block's save would be refused too, and its on-disk check would
    // fail.
    fs::remove(w.home.path() / ".vantory" / "workspace-backup.json");
  }
  {
    SCOPED_TRACE("Muse is marked on the host's record");
    LogCapture log;
    // The Codex credential already on the host does not count for Muse.
    EXPECT_EQ(gate(muse), "harnessLoginRequired");
    rc_sign_in(sshd, ".config/muse/auth.json");
    EXPECT_EQ(gate(muse), "sent");
    EXPECT_TRUE(w.host("h1")->muse_authed);
    EXPECT_TRUE(on_disk().muse_authed);
    EXPECT_EQ(log.matching("INFO host.muse_login.verified host_id=h1").size(), 1u);
  }
  {
    SCOPED_TRACE("no host, Claude Code, an unknown host: not signed in, nothing asked of a host");
    LogCapture log;
    // The three calls end at three different tests: the missing host id, the agent kind, and the
    // record lookup that yields no transport.
    EXPECT_FALSE(gui::remote_login_recheck(*w.state, std::nullopt)(AgentKind::codex));
    EXPECT_FALSE(gui::remote_login_recheck(*w.state, std::string("h1"))(AgentKind::claude));
    EXPECT_FALSE(gui::remote_login_recheck(*w.state, std::string("nobody"))(AgentKind::codex));
    EXPECT_TRUE(log.matching("login.verified").empty());
  }
}

// The time is in seconds since the Unix epoch. It is set after the content is written, since
// writing would renew it.
void rc_transcript(const fs::path& file, std::int64_t mtime) {
  fs::create_directories(file.parent_path());
  testing_support::spill(file, R"({"type":"user","entrypoint":"cli"})" "\n");
  fs::last_write_time(file, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))));
}

// The listing through the host's SSH: the recorded session when the host
// keeps it, else an unclaimed newer one; a host that cannot be reached
// leaves the recorded session to resume.
TEST(HostTranscripts, ALaunchResolvesItsSessionFromTheHostsListing) {
  workspace::Agent a1 = host_links_test::hl_agent("a1", std::nullopt, "h1");
  workspace::Agent a2 = host_links_test::hl_agent("a2", std::nullopt, "h1");
  // The claimed session is also the newest in the folder, so a rescan that ignored claims would
  // pick it.
  a2.claude_session_id = "s-taken";
  host_links_test::HlWorld w({host_links_test::hl_project("p", {a1, a2})},
                             {host_links_test::hl_host("h1", "box", "/srv/base")});
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  // The folder is named after the working directory with its slashes turned into hyphens:
  // /srv/base/clones/p/a1 gives -srv-base-clones-p-a1.
  const fs::path folder = sshd.home() / ".claude" / "projects" / "-srv-base-clones-p-a1";
  rc_transcript(folder / "s-taken.jsonl", 4000);
  rc_transcript(folder / "s-new.jsonl", 3000);
  rc_transcript(folder / "s-old.jsonl", 1000);
  const std::string cwd = "/srv/base/clones/p/a1";

  gui::HostTranscriptLister lister(20s);
  // The second entry's directory has no transcripts on the host. It is left out of the result
  // instead of appearing with an empty list, hence the size of 1 below.
  const auto listed = lister.list_transcripts("box", {{"a1", cwd}, {"a3", "/srv/none"}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  std::vector<std::string> ids;
  for (const gui::RemoteTranscript& t : listed->at("a1")) ids.push_back(t.session_id + "@" + std::to_string(t.mtime_sec));
  // The listing comes newest first and still includes s-taken; claims by other agents matter only
  // when a session is resolved.
  EXPECT_EQ(ids, (std::vector<std::string>{"s-taken@4000", "s-new@3000", "s-old@1000"}));

  const auto resolve = [&](std::optional<std::string> recorded, std::string_view alias, gui::TranscriptLister& with) {
    gui::AgentSnapshot snap;
    snap.project_id = "p";
    snap.agent = a1;
    // The creation time lies between s-old at 1000 and s-new at 3000. A recorded s-old is resumed
    // all the same.
    snap.agent.created_at = 2000;
    snap.agent.claude_session_id = std::move(recorded);
    return gui::resolve_session_for_launch(*w.state, snap, alias, cwd, with);
  };
  using R = gui::LaunchResolution;
  {
    LogCapture log;
    EXPECT_EQ(resolve("s-old", "box", lister), R(gui::ResumeSession{"s-old"}));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(resolve("s-gone", "box", lister), R(gui::ResumeSession{"s-new"})) << "a2 holds s-taken";
    EXPECT_EQ(log.matching("WARN gui.resume_unresolvable agent=a1 remote=true action=rescan").size(), 1u);
  }
  {
    SCOPED_TRACE("the host cannot be reached");
    gui::HostTranscriptLister gone(10s);
    LogCapture log;
    // The recorded id is kept unverified, because a failed listing does not show that the
    // transcript is gone.
    EXPECT_EQ(resolve("s-old", "nowhere.invalid", gone), R(gui::ResumeSession{"s-old"}));
    EXPECT_EQ(log.matching("WARN gui.remote_transcripts_unavailable agent=a1 reason=hostUnreachable").size(), 1u);
    // With nothing recorded there is no session to fall back on, so the listing's failure becomes
    // the answer.
    EXPECT_EQ(resolve(std::nullopt, "nowhere.invalid", gone), R(gui::Unresolvable{"hostUnreachable"}));
  }
}

}  // namespace
}  // namespace remote_checks_test
