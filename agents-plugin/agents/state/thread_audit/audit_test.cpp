// The start-up thread audit over fixture transcripts: the user's Claude Code
// folders in a HOME of the test's own, the application's private (bare)
// ones, and a loopback SSH host's, listed for real; the file it writes and
// its log lines.
#include "agents-plugin/agents/state/thread_audit/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/hydrate/transcripts.hpp"
#include <boost/json/parse.hpp>

#include "json/value.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace thread_audit_test {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using thread_audit::Bucket;
using thread_audit::ThreadAuditRow;

// Transcripts are dated a few seconds around this creation time, because the verdict compares the
// two.
constexpr std::int64_t kCreated = 1'700'000'000;

// A transcript of `session` for the folder `cwd` under `root`, modified at `mtime`.
void ta_transcript(const fs::path& root, const std::string& cwd, const std::string& session, std::int64_t mtime) {
  // The file's stem is the session id, and the folder's name comes from hydrate's own function, so
  // the fixtures lie where the lookup expects them.
  const fs::path file = root / hydrate::cli_project_dir_name(cwd) / (session + ".jsonl");
  fs::create_directories(file.parent_path());
  testing_support::spill(file, "{\"type\":\"user\",\"cwd\":\"" + cwd + "\"}\n");
  // Set by hand because a freshly written file carries the present time, far later than kCreated,
  // and would pass the age test whatever the case intends.
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// As returned, the agent has no folder, session or activity, so locally its verdict is "neverUsed
// noClone"; each case sets just the fields it is about.
workspace::Agent ta_agent(std::string id) {
  workspace::Agent a;
  a.id = id;
  a.label = "label " + id;
  a.created_at = kCreated;
  return a;
}

// One line per row keeps a mismatch readable, for instance "r-stash far remote resumable stash";
// the label is left out and checked separately.
std::string ta_row(const ThreadAuditRow& r) {
  return r.agent_id + " " + r.project_name + " " + (r.remote ? "remote " : "") +
         std::string(thread_audit::bucket_name(r.bucket)) + " " + r.reason;
}

// Every verdict of the table on local, bare and remote agents at once: the
// recorded session wins over newer transcripts, another agent's session and
// one modified before the agent was made are never adopted (one modified in
// that second is), an in-place agent's transcripts are the project folder's,
// a bare agent's are under the private root, a host that cannot be reached
// or has no base leaves its agents with clones unknown.
TEST(ThreadAudit, EachAgentGetsItsBucketAndReason) {
  testing_support::OwnHome home;  // the hosts' control sockets go under it
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  testing_support::TempDir dir{"thread-audit"};
  const fs::path user = dir.path() / "user-projects";
  const fs::path bare = dir.path() / "bare-projects";
  // The ssh listing looks under the server's home, so the remote agents' transcripts go here.
  const fs::path remote = sshd.home() / ".claude" / "projects";
  const fs::path project = dir.path() / "app";
  fs::create_directories(project);
  // Only makes the path; the clone folders are never created, since the audit looks for
  // transcripts by the folder's name under a root.
  auto clone = [&](const std::string& name) { return (dir.path() / "clones" / name).string(); };

  workspace::Project p1;
  p1.id = "p1";
  p1.name = "app";
  p1.path = project.string();
  // "s-newer" is 45 seconds younger and adoptable, so the reason "stash" shows that the recorded
  // session is tested first.
  auto stash = ta_agent("a-stash");
  stash.clone_path = clone("stash");
  stash.claude_session_id = "s-own";
  ta_transcript(user, *stash.clone_path, "s-own", kCreated + 5);
  ta_transcript(user, *stash.clone_path, "s-newer", kCreated + 50);
  // This agent records no session. "s-taken" is recorded once, by a-taker, and 1 > 0 rules it out;
  // "s-before" misses the creation time by one second, which leaves "s-same".
  auto adopt = ta_agent("a-adopt");
  adopt.clone_path = clone("adopt");
  ta_transcript(user, *adopt.clone_path, "s-taken", kCreated + 90);   // another agent's, newest
  ta_transcript(user, *adopt.clone_path, "s-same", kCreated);         // the creation second: adopted
  ta_transcript(user, *adopt.clone_path, "s-before", kCreated - 1);
  // Transcripts exist, but one belongs to a-taker and the other is 100 seconds too old, hence
  // "noneAdoptable".
  auto none = ta_agent("a-none");
  none.clone_path = clone("none");
  ta_transcript(user, *none.clone_path, "s-taken", kCreated + 90);
  ta_transcript(user, *none.clone_path, "s-old", kCreated - 100);
  // Its recorded "s-gone" has no file and the one transcript present is a-taker's. The recorded
  // session makes the reason "stashMissingOthersExist" instead of "noneAdoptable".
  auto missing = ta_agent("a-missing");
  missing.clone_path = clone("missing");
  missing.claude_session_id = "s-gone";
  ta_transcript(user, *missing.clone_path, "s-taken", kCreated + 90);
  auto taker = ta_agent("a-taker");  // records s-taken; no folder
  taker.claude_session_id = "s-taken";
  auto active = ta_agent("a-active");
  active.last_active_at = kCreated + 10;
  // Has a folder but no transcript in it; the activity alone lifts it from "neverUsed" to
  // "atRisk".
  auto quiet = ta_agent("a-quiet");
  quiet.clone_path = clone("quiet");
  quiet.last_active_at = kCreated + 10;
  // The transcript lies under the clone path, while the verdict must come from the project's
  // folder, which has none: "noTranscript".
  auto in_place = ta_agent("a-inplace");
  in_place.in_place = true;
  in_place.clone_path = clone("inplace");
  ta_transcript(user, *in_place.clone_path, "s-clone-side", kCreated + 5);
  auto bare_hit = ta_agent("a-bare");
  bare_hit.bare = true;
  bare_hit.clone_path = clone("bare");
  ta_transcript(bare, *bare_hit.clone_path, "s-bare", kCreated + 5);
  // Its transcript is under the user's root, which is not searched for a bare agent, so it counts
  // as having none.
  auto bare_miss = ta_agent("a-bare-miss");
  bare_miss.bare = true;
  bare_miss.clone_path = clone("bare-miss");
  ta_transcript(user, *bare_miss.clone_path, "s-user-side", kCreated + 5);
  p1.agents = {stash, adopt, none, missing, taker, active, quiet, in_place, bare_hit, bare_miss};

  workspace::Project p2;
  p2.id = "p2";
  p2.name = "far";
  p2.path = "/srv/far";
  // For a remote agent only the presence of clone_path enters the verdict; the folder listed is
  // built from the host's base root, and the path here is written to match it.
  auto on = [](std::string id, std::string host, bool with_clone) {
    auto a = ta_agent(std::move(id));
    a.host_id = std::move(host);
    if (with_clone) a.clone_path = "/srv/vy/clones/p2/" + a.id;
    return a;
  };
  // Dated 50 seconds before the agent's creation and still resumable: the age test applies to
  // adopted transcripts, not to the recorded one.
  auto r_stash = on("r-stash", "h1", true);
  r_stash.claude_session_id = "s-r1";
  ta_transcript(remote, "/srv/vy/clones/p2/r-stash", "s-r1", kCreated - 50);
  auto r_adopt = on("r-adopt", "h1", true);
  ta_transcript(remote, "/srv/vy/clones/p2/r-adopt", "s-r2", kCreated + 1);
  // Its host answers but finds nothing, which must read as "noTranscript" and not as unknown.
  auto r_empty = on("r-empty", "h1", true);
  auto r_down = on("r-down", "h2", true);
  // The host is down, yet the missing folder decides first, giving "noCloneButActive" in place of
  // "hostUnreachable".
  auto r_down_noclone = on("r-down-noclone", "h2", false);
  r_down_noclone.last_active_at = kCreated;
  // h3 shares h1's alias, so it could be reached; without a base root it is not listed, and the
  // agent ends as "hostUnreachable".
  auto r_nobase = on("r-nobase", "h3", true);
  p2.agents = {r_stash, r_adopt, r_empty, r_down, r_down_noclone, r_nobase};

  workspace::Workspace ws;
  ws.projects = {p1, p2};
  workspace::Host h1;
  h1.id = "h1";
  h1.alias = "box";
  h1.remote_base_root = "/srv/vy";
  workspace::Host h2;
  h2.id = "h2";
  h2.alias = "box-down";
  h2.remote_base_root = "/srv/vy";
  workspace::Host h3;
  h3.id = "h3";
  h3.alias = "box";
  workspace::Host idle;  // no agents: never contacted
  idle.id = "h4";
  idle.alias = "box";
  idle.remote_base_root = "/srv/vy";
  ws.hosts = {h1, h2, h3, idle};

  // Only the real ssh lister is taken from this environment; the roots are the fixture's own,
  // passed to classify_threads below.
  const auto env = thread_audit::system_env(kit::AppHandle{});
  std::vector<std::string> contacted;
  // Notes which host was asked, then passes the call on to the real listing.
  auto lister = [&](const transport::HostConn& host, const std::vector<history_retention::AgentCwd>& agents) {
    contacted.push_back(host.id);
    return env.list_remote(host, agents);
  };
  const auto rows = thread_audit::classify_threads(ws, {user, bare}, lister);
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(ta_row(r));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "a-stash app resumable stash",
                     "a-adopt app resumable transcript",
                     "a-none app atRisk noneAdoptable",
                     "a-missing app atRisk stashMissingOthersExist",
                     "a-taker app neverUsed noClone",
                     "a-active app atRisk noCloneButActive",
                     "a-quiet app atRisk activeButNoTranscript",
                     "a-inplace app neverUsed noTranscript",
                     "a-bare app resumable transcript",
                     "a-bare-miss app neverUsed noTranscript",
                     "r-stash far remote resumable stash",
                     "r-adopt far remote resumable transcript",
                     "r-empty far remote neverUsed noTranscript",
                     "r-down far remote unknown hostUnreachable",
                     "r-down-noclone far remote atRisk noCloneButActive",
                     "r-nobase far remote unknown hostUnreachable",
                 }));
  // h2 appears although it is down: a connection description was made for it and the failure came
  // from the listing. h3 has no base root and h4 no agents, so neither is asked.
  EXPECT_EQ(contacted, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(rows[0].label, "label a-stash");

  // Without a root the local agents with folders cannot be read.
  const auto blind = thread_audit::classify_threads(ws, {std::nullopt, std::nullopt}, lister);
  // With no roots, a-stash has a folder that cannot be listed. a-taker has no folder, which is
  // judged first, so its verdict is unchanged.
  EXPECT_EQ(ta_row(blind[0]), "a-stash app unknown unreadable");
  EXPECT_EQ(ta_row(blind[4]), "a-taker app neverUsed noClone");
}

// The document's exact form, and the same for a workspace without agents.
TEST(ThreadAudit, TheDocumentListsTotalsThenRowsInOrder) {
  // Built by hand, apart from any classification; the quote inside the second label checks the
  // escaping.
  const std::vector<ThreadAuditRow> rows = {
      {"a1", "app", "first", false, Bucket::resumable, "stash"},
      {"r1", "far", "sec\"ond", true, Bucket::unknown, "hostUnreachable"},
  };
  // Comparing the whole text fixes the order of the keys and the indentation, which comparing
  // parsed values would miss.
  EXPECT_EQ(thread_audit::audit_document(rows, 42, "stable"),
            "{\n"
            "  \"generatedAt\": 42,\n"
            "  \"flavor\": \"stable\",\n"
            "  \"totals\": {\n"
            "    \"total\": 2,\n"
            "    \"resumable\": 1,\n"
            "    \"neverUsed\": 0,\n"
            "    \"atRisk\": 0,\n"
            "    \"unknown\": 1\n"
            "  },\n"
            "  \"agents\": [\n"
            "    {\n"
            "      \"agentId\": \"a1\",\n"
            "      \"projectName\": \"app\",\n"
            "      \"label\": \"first\",\n"
            "      \"remote\": false,\n"
            "      \"bucket\": \"resumable\",\n"
            "      \"reason\": \"stash\"\n"
            "    },\n"
            "    {\n"
            "      \"agentId\": \"r1\",\n"
            "      \"projectName\": \"far\",\n"
            "      \"label\": \"sec\\\"ond\",\n"
            "      \"remote\": true,\n"
            "      \"bucket\": \"unknown\",\n"
            "      \"reason\": \"hostUnreachable\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Without rows the array must still be written, as "[]", and the totals as zeros.
  const std::string empty = thread_audit::audit_document({}, 7, "nightly");
  EXPECT_NE(empty.find("\"total\": 0"), std::string::npos) << empty;
  EXPECT_NE(empty.find("\"agents\": []"), std::string::npos) << empty;
}

// The whole run: the file replaced through its temporary and one line; a
// missing log directory and a failed rename each give their WARN and leave
// the old file, no temporary behind.
TEST(ThreadAudit, TheRunWritesTheFileAndOneLineOrSaysWhyNot) {
  testing_support::OwnHome home;
  testing_support::TempDir dir{"thread-audit-run"};
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  workspace::Workspace ws;
  workspace::Project p;
  p.id = "p1";
  p.name = "app";
  p.path = dir.path().string();
  // Neither agent has a folder, so no transcripts are needed: a1 is "neverUsed", and a2 becomes
  // "atRisk" through the activity set on the next line.
  p.agents = {ta_agent("a1"), ta_agent("a2")};
  p.agents[1].last_active_at = kCreated;
  ws.projects = {p};

  thread_audit::AuditEnv env = thread_audit::system_env(kit::AppHandle{});
  env.log_dir = [&]() -> kit::DirResult<fs::path> { return logs; };
  // This text is not JSON, so the parse below would fail if the file had not been replaced.
  testing_support::spill(logs / "thread-audit.json", "old");
  {
    LogCapture log;
    thread_audit::run_audit(ws, env);
    // Stops at "dur_ms=" because the duration differs from run to run.
    const auto lines = log.matching("[vantory] INFO audit.threads total=2 resumable=0 never_used=1 at_risk=1 unknown=0 dur_ms=");
    EXPECT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
    // The shorter text also matches "audit.threads_failed", so a count of 1 means no warning came
    // along with the line.
    EXPECT_EQ(log.matching("audit.threads").size(), 1u);
  }
  auto doc = boost::json::parse(testing_support::slurp(logs / "thread-audit.json"));
  EXPECT_EQ(doc.at("totals").at("total").as_int64(), 2);
  EXPECT_EQ(doc.at("flavor").as_string(), std::string(kit::kBuildFlavor));
  // Any present time in seconds is greater than kCreated.
  EXPECT_GT(doc.at("generatedAt").as_int64(), kCreated);
  EXPECT_EQ(doc.at("agents").as_array().size(), 2u);

  {
    LogCapture log;
    env.log_dir = []() -> kit::DirResult<fs::path> { return std::unexpected(kit::DirError{"create logs dir", {}}); };
    thread_audit::run_audit(ws, env);
    EXPECT_EQ(log.matching("[vantory] WARN audit.threads_failed err=logDirUnavailable").size(), 1u);
  }
  {
    // A folder in the file's place: the rename fails.
    const fs::path other = dir.path() / "other-logs";
    // A file cannot be renamed over a directory, so the temporary is written in full and the last
    // step fails, reported as "IsADirectory".
    fs::create_directories(other / "thread-audit.json" / "kept");
    env.log_dir = [&]() -> kit::DirResult<fs::path> { return other; };
    LogCapture log;
    thread_audit::run_audit(ws, env);
    EXPECT_EQ(log.matching("[vantory] WARN audit.threads_failed err=IsADirectory").size(), 1u)
        << testing::PrintToString(log.lines());
    EXPECT_TRUE(fs::is_directory(other / "thread-audit.json" / "kept"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(other)) names.push_back(e.path().filename().string());
    // The directory's only entry is the folder made above, so the temporary was removed after the
    // failed rename.
    EXPECT_EQ(names, std::vector<std::string>{"thread-audit.json"}) << "a temporary was left behind";
  }
  // A stop asked before the end writes nothing.
  {
    // Stopped before the run begins: the workspace has no hosts, so classification still
    // completes, and run_audit returns before it asks for the log directory.
    std::stop_source stop;
    stop.request_stop();
    // The first run left this file; it is removed so that finding it below could only mean this
    // run wrote it.
    fs::remove(logs / "thread-audit.json");
    env.log_dir = [&]() -> kit::DirResult<fs::path> { return logs; };
    thread_audit::run_audit(ws, env, stop.get_token());
    EXPECT_FALSE(fs::exists(logs / "thread-audit.json"));
  }
}

}  // namespace thread_audit_test
