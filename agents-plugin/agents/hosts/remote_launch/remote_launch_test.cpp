// A remote agent's launch preparation against the loopback host with real
// git, rsync, tmux and jq: the first launch, the spare and its sidecar, the
// claim of a second agent, a relaunch's one round trip (counted by an ssh
// wrapper), a base not as foreseen, changed configuration, a changed origin, a project without
// origin, the refusals; and the batch's guards against a hostile nested
// URL and half-written hook files.
#include "agents-plugin/agents/hosts/remote_launch/remote_launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/attach.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"
#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/hosts/remote_launch/remote_launch_test_support.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/clones/sides/remote_seed/readers.hpp"
#include "agents-plugin/clones/sides/remote_seed/scripts.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/files.hpp"
#include "testing/recording_app.hpp"

namespace remote_launch_test {
namespace {

namespace fs = std::filesystem;
using remote_launch_testing::git;
using remote_launch_testing::make_origin_and_project;
using remote_launch_testing::spit;
using remote_test::run_program;
using testing_support::slurp;


// The struct starts zeroed, so a path that cannot be read does not turn stack garbage into a mode.
// The mask 0777 drops the file type: a regular file stored as 0100640 comes back as 0640.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A file that does not exist yet gives 0, since the first getline fails at once. The ssh count
// relies on this before the first ssh has started.
int lines_in(const fs::path& p) {
  std::ifstream in(p);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Polls every 100 ms and gives false once the budget is spent. It is needed wherever a test looks
// at the spare, which the batch leaves to be built after it has returned. The steady clock keeps
// the budget right if the machine's time is set meanwhile. Existence says nothing of the content,
// so callers wait for a file that marks finished work.
bool wait_for(const fs::path& p, std::chrono::seconds budget = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A fixture whose host is this machine: what a launch writes on the host is read back through
// plain local paths under `root`. A test first makes its folders, then calls make_state, then
// installs the remote launch service, because make_state replaces the whole state and with it any
// service set before.
class RemoteLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns from it and keeps the test body from running, so a machine without a
    // usable sshd reports skipped tests, not failed ones.
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    // An ssh that counts its starts, first on PATH, then the fixture's.
    const fs::path bin = sshd.scratch() / "count-bin";
    fs::create_directories(bin);
    count_file = sshd.scratch() / "ssh-starts";
    // Read before the guard below changes PATH. The wrapper needs the value without its own
    // folder, and a std::string must not be made from the null that getenv gives for an unset
    // variable.
    const char* path = std::getenv("PATH");
    real_path = path ? path : "";
    // Appends one line for each start, then replaces itself with the next ssh. The PATH given to
    // exec leaves out count-bin; with it the script would find itself again and count without end.
    // `"$@"` hands on the arguments unsplit, which remote commands with spaces and quotes need.
    spit(bin / "ssh", "#!/bin/sh\necho x >> '" + count_file.string() + "'\nPATH='" + real_path + "' exec ssh \"$@\"\n");
    ::chmod((bin / "ssh").c_str(), 0755);
    path_guard.emplace(testing_support::EnvGuard::Unprefixed{}, "PATH", bin.string() + ":" + real_path);
    root = (sshd.home() / ".vantory").string();
  }

  // The plug-in's state over agents.json with the projects and the loopback host.
  void make_state(std::vector<workspace::Project> projects, std::optional<std::string> base_root) {
    // Calling this a second time in one test starts from a new AppState, so anything set on
    // `life_cycle` before is gone. Passing no `base_root` saves a host that counts as not
    // provisioned, and a launch on it is refused.
    state = agents_plugin::AppState::make(app);
    state->life_cycle.slots = std::make_shared<launch_prep_testing::RecordingSlotReserver>();
    remote_launch_testing::save_projects_and_host(*state, std::move(projects), std::move(base_root));
  }

  // Without a slot the agent is one whose launch must first reserve a port slot; with one, the
  // launch has to take the number as saved. The label is copied from `a.id` because the parameter
  // has been moved from by then.
  static workspace::Agent agent(std::string id, std::optional<std::uint32_t> slot = std::nullopt) {
    workspace::Agent a;
    a.id = std::move(id);
    a.label = a.id;
    a.host_id = "h1";
    a.port_slot = slot;
    return a;
  }

  // The name is taken from `p.id`, not from the parameter, which is empty or unspecified after the
  // move. The id also names the project's folders on the host: "p" gives base/p and clones/p.
  static workspace::Project project(std::string id, const fs::path& path, std::vector<workspace::Agent> agents) {
    workspace::Project p;
    p.id = std::move(id);
    p.name = p.id;
    p.path = path.string();
    p.agents = std::move(agents);
    return p;
  }

  // The write guard lives until the helper returns, so the change and its save are one step, and
  // the launch that follows can take the guard itself. An assertion here ends the helper alone;
  // the test goes on with the failure recorded. An unknown project id adds nothing.
  void add_agent(std::string_view project_id, workspace::Agent a) {
    auto guard = store::lock_for_write(state->store(), *state);
    ASSERT_TRUE(guard.has_value());
    for (workspace::Project& p : guard->workspace().projects)
      if (p.id == project_id) p.agents.push_back(a);
    ASSERT_TRUE(store::save(*guard).has_value());
  }

  // Returns a copy, so the caller may read it after the workspace lock is released and after later
  // launches have changed the entry. Agent ids are searched across the projects and the first
  // match wins, so a test needs distinct ids for the agents it asks about.
  std::optional<workspace::Agent> saved_agent(std::string_view id) {
    auto ws = state->store().workspace.lock();
    for (const auto& p : ws->projects)
      for (const auto& a : p.agents)
        if (a.id == id) return a;
    return std::nullopt;
  }

  // The attach data is resolved anew for each launch, so a relaunch sees the clone path and slot
  // that the one before it saved. The "meta: " prefix tells a failure to resolve from the launch's
  // own error, which the refusal tests compare word for word.
  std::expected<launch_prep::PreparedLaunch, std::string> launch(std::string_view agent_id) {
    auto meta = host_links::resolve_attach_meta(*state, agent_id);
    if (!meta) return std::unexpected("meta: " + meta.error());
    return launch_prep::prepare_clone_and_port(*state, agent_id, *meta);
  }

  // The count runs over the whole test and includes any ssh the test itself starts. Tests
  // therefore take the number just before a launch and compare the difference.
  int ssh_starts() const { return lines_in(count_file); }

  // Gives the newest matching line, which matters when one capture spans several launches. With no
  // match it gives an empty string: a search in it fails the expectation with a readable message,
  // where back() on an empty list would be undefined.
  std::string line_of(const testing_support::LogCapture& log, std::string_view event) {
    auto found = log.matching(event);
    return found.empty() ? std::string() : found.back();
  }

  // Members are destroyed in reverse order, so the order here counts: `state` is released before
  // `app`, and PATH is restored before the fixture that owns the wrapper's folder goes away.
  remote_test::LoopbackSshd sshd;
  testing_support::OwnHome home;
  // Optional because it can be built only in SetUp, once the wrapper exists. It stays empty when
  // the test is skipped, and PATH is then left alone.
  std::optional<testing_support::EnvGuard> path_guard;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state;
  fs::path count_file;
  std::string real_path;
  std::string root;

  // Project "p" at <scratch>/proj, cloned from <scratch>/origin.git, with
  // agent "a1", launched through the remote launch service.
  struct OriginProject {
    fs::path origin;
    fs::path folder;
  };
  // Returns the two local paths so that a test can edit the project or its origin between
  // launches. Nothing has been launched yet when this returns, and "a1" has neither a clone nor a
  // port slot.
  OriginProject project_with_origin() {
    OriginProject made{sshd.scratch() / "origin.git", sshd.scratch() / "proj"};
    make_origin_and_project(made.origin, made.folder);
    make_state({project("p", made.folder, {agent("a1")})}, root);
    state->life_cycle.remote = std::make_shared<remote_launch::RemoteLaunchService>();
    return made;
  }
};

// The stages build on each other and cannot be reordered: each uses the base, spare, cached plan
// or trust left by the one before. Each stage has its own log capture, so line_of finds the lines
// of that stage.
TEST_F(RemoteLaunch, FirstLaunchSpareClaimRelaunchAndChangedConfig) {
  const auto [origin, folder] = project_with_origin();

  // First launch: the base cloned, the clone made, support files and trust.
  {
    testing_support::LogCapture log;
    auto prepared = launch("a1");
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    const fs::path clone = fs::path(root) / "clones/p/a1";
    EXPECT_EQ(prepared->working_dir, clone);
    EXPECT_EQ(prepared->port_base, launch_prep::port_base(prepared->slot));
    EXPECT_TRUE(prepared->remote.has_value());
    EXPECT_EQ(slurp(clone / "README"), "hello\n");
    EXPECT_EQ(slurp(clone / ".env"), "KEY=1\n");
    EXPECT_EQ(mode_of(clone / ".env"), 0640u);
    EXPECT_EQ(run_program({"git", "-C", (fs::path(root) / "base/p").string(), "config", "remote.origin.url"}).out,
              origin.string() + "\n");
    const fs::path support = fs::path(root) / "support";
    EXPECT_EQ(mode_of(support / "vantory-claude-hooks.sh"), 0755u);
    EXPECT_EQ(mode_of(support / "vantory-hooks-settings.json"), 0644u);
    EXPECT_EQ(mode_of(support / "tmux.conf"), 0644u);
    // The settings file has to name the hook script by its full path on the host. If the script's
    // place and this text drift apart, both files exist and the hooks still do not run.
    EXPECT_NE(slurp(support / "vantory-hooks-settings.json").find((support / "vantory-claude-hooks.sh").string()),
              std::string::npos);
    EXPECT_NE(slurp(sshd.home() / ".claude.json").find(clone.string()), std::string::npos);
    const std::string batch = line_of(log, "remote_seed.batch clone=");
    EXPECT_NE(batch.find("claim=none trust=set alive=0 tail=baseline baseline=inband round_trips=1"), std::string::npos)
        << batch;
    const std::string done = line_of(log, "remote_launch_prepared");
    EXPECT_NE(done.find("first_launch=true claim=none continue=false plan=inline"), std::string::npos) << done;
    EXPECT_NE(done.find("remote_round_trips=4"), std::string::npos) << "probe, one rsync, batch, hashes: " << done;
    EXPECT_TRUE(log.matching("WARN remote_seed.batch").empty()) << log.matching("WARN remote_seed.batch").front();
    auto saved = saved_agent("a1");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->clone_path, clone.string());
    EXPECT_EQ(saved->port_slot, prepared->slot);
    EXPECT_TRUE(saved->baseline_fingerprint.contains(".env"));
    // The lock is held to the end of the block because `timeline` refers into the map. No launch
    // may be started while it is held: the launch takes the same mutex and would wait for ever.
    std::lock_guard lock(state->spawn_timelines.mutex);
    const spawn_timeline::Timeline& timeline = state->spawn_timelines.entries.at("a1");
    EXPECT_EQ(timeline.plan, "inline");
    EXPECT_TRUE(timeline.remote_io_ms.has_value());
    EXPECT_EQ(prepared->remote_flag, std::optional<bool>(false)) << "no tmux session on the host yet";
  }

  // The batch returned while the spare was built; it appears with its sidecar.
  const fs::path spare = fs::path(root) / "clones/p/.spare";
  // Only the stamp is waited for, and the baseline is looked for right after. The test thus holds
  // the builder to an order: the baseline must be in place no later than the stamp that makes the
  // spare claimable.
  ASSERT_TRUE(wait_for(spare / ".git/vantory-seed-stamp")) << "no spare sidecar";
  EXPECT_TRUE(fs::exists(spare / ".git/vantory-baseline"));

  // A second agent claims the spare and takes its baseline from the sidecar.
  add_agent("p", agent("a2"));
  {
    testing_support::LogCapture log;
    const int before = ssh_starts();
    auto prepared = launch("a2");
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    // A claimed spare brings the file hashes made when it was built, so `baseline=sidecar` stands
    // for a hash command that need not be sent. That is what brings the launch down from four
    // round trips to one.
    EXPECT_NE(line_of(log, "remote_seed.batch clone=").find("claim=spare trust=set alive=0 tail=baseline baseline=sidecar"),
              std::string::npos)
        << line_of(log, "remote_seed.batch clone=");
    const std::string done = line_of(log, "remote_launch_prepared");
    EXPECT_NE(done.find("plan=cached"), std::string::npos) << done;
    EXPECT_NE(done.find("remote_round_trips=1"), std::string::npos) << "the probe in the batch, no hash command: " << done;
    // Checked against the wrapper's count as well as the log's figure, because the logged number
    // is the launch's own bookkeeping and would miss an ssh that it forgot to add.
    EXPECT_EQ(ssh_starts() - before, 1);
    EXPECT_EQ(slurp(fs::path(root) / "clones/p/a2/.env"), "KEY=1\n");
    EXPECT_FALSE(fs::exists(fs::path(root) / "clones/p/a2/.git/vantory-baseline")) << "the sidecar is taken away";
  }

  // A relaunch with the cached plan and nothing changed: one round trip;
  // the agent's tmux session lives on the host.
  {
    // The name must come from the same function the launch uses, or the batch would look for
    // another session and report `alive=0`. The ssh count is read after this command, so whatever
    // the command starts is not charged to the relaunch.
    auto made = sshd.transport().run_tmux_control(
        {"-L", "vantory", "new-session", "-d", "-s", workspace::session_name("p", "a1")});
    ASSERT_TRUE(made.has_value() && made->status.success());
    testing_support::LogCapture log;
    const int before = ssh_starts();
    auto prepared = launch("a1");
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(prepared->remote_flag, std::optional<bool>(true));
    // A relaunch keeps the clone and its recorded baseline: `baseline=-` means that none was
    // taken. A fresh baseline here would take the agent's own edits since the first launch for the
    // starting state.
    EXPECT_NE(line_of(log, "remote_seed.batch clone=").find("claim=reused trust=already alive=1 tail=conv baseline=-"),
              std::string::npos)
        << line_of(log, "remote_seed.batch clone=");
    const std::string done = line_of(log, "remote_launch_prepared");
    EXPECT_NE(done.find("first_launch=false claim=reused continue=false plan=cached"), std::string::npos) << done;
    EXPECT_NE(done.find("remote_round_trips=1"), std::string::npos) << done;
    EXPECT_EQ(ssh_starts() - before, 1);
    EXPECT_NE(line_of(log, "remote_seed.manifest").find("planned=1 changed=0 unchanged=1 removed=0 box=present"),
              std::string::npos)
        << line_of(log, "remote_seed.manifest");
  }

  // ~/.claude.json written again without the clone's trust: the relaunch
  // trusts the clone again.
  {
    // The file is replaced whole by valid JSON that knows another folder only. The launch must
    // look at the host's file each time; remembering that it trusted the clone once would leave
    // this relaunch untrusted.
    spit(sshd.home() / ".claude.json", R"({"projects":{"/elsewhere":{}}})");
    testing_support::LogCapture log;
    auto prepared = launch("a1");
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_NE(line_of(log, "remote_seed.batch clone=").find("claim=reused trust=set"), std::string::npos)
        << line_of(log, "remote_seed.batch clone=");
    EXPECT_NE(slurp(sshd.home() / ".claude.json").find((fs::path(root) / "clones/p/a1").string()), std::string::npos);
  }

  // A changed configuration file: one rsync, a new manifest, and the spare
  // built before it keeps its sidecar to itself.
  ASSERT_TRUE(wait_for(spare / ".git/vantory-seed-stamp")) << "no second spare";
  // Kept from before the edit, to show below that the manifest was rewritten. "KEY=1" with its
  // line break is 6 bytes and "KEY=22" is 7, so the size alone gives the change away, even if both
  // writes fell in the same second.
  const std::string old_manifest = slurp(fs::path(root) / "base/p/.git/vantory-seed-manifest");
  spit(folder / ".env", "KEY=22\n");
  add_agent("p", agent("a3"));
  {
    testing_support::LogCapture log;
    auto prepared = launch("a3");
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_NE(line_of(log, "remote_seed.manifest").find("planned=1 changed=1 unchanged=0"), std::string::npos)
        << line_of(log, "remote_seed.manifest");
    EXPECT_NE(line_of(log, "remote_seed.base project_base").find("config_files=1 config_sources=1"), std::string::npos);
    // The spare was built while .env still held KEY=1, so its sidecar describes a file the clone
    // no longer has. The spare itself is still worth claiming, but the hashes are taken again,
    // `inband`, and the launch is back at four round trips. Using the sidecar would make the new
    // .env look like an edit by the agent.
    EXPECT_NE(line_of(log, "remote_seed.batch clone=").find("claim=spare trust=set alive=0 tail=baseline baseline=inband"),
              std::string::npos)
        << line_of(log, "remote_seed.batch clone=");
    EXPECT_NE(line_of(log, "remote_launch_prepared").find("remote_round_trips=4"), std::string::npos);
    EXPECT_NE(slurp(fs::path(root) / "base/p/.git/vantory-seed-manifest"), old_manifest);
    EXPECT_EQ(slurp(fs::path(root) / "clones/p/a3/.env"), "KEY=22\n");
    auto saved = saved_agent("a3");
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->baseline_fingerprint.contains(".env"));
  }

  // A changed origin: the base is cloned again and the spare dropped.
  ASSERT_TRUE(wait_for(spare / ".git/vantory-seed-stamp")) << "no third spare";
  const fs::path origin2 = sshd.scratch() / "origin2.git";
  // A bare copy holds the same commits at another address. Nothing but the origin's address can
  // therefore tell the launch that the base has to be made again.
  ASSERT_EQ(run_program({"git", "clone", "-q", "--bare", origin.string(), origin2.string()}).code, 0);
  git(folder, {"remote", "set-url", "origin", origin2.string()});
  // Without this the launch could take the plan cached while the old origin was set, and the new
  // address would go unseen until that plan expired.
  seed_plans::forget_cached_seed_plan(*state, "p");
  add_agent("p", agent("a4"));
  {
    testing_support::LogCapture log;
    auto prepared = launch("a4");
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(run_program({"git", "-C", (fs::path(root) / "base/p").string(), "config", "remote.origin.url"}).out,
              origin2.string() + "\n");
    // The base and the spare must go together: a spare copied from the old base would give the
    // agent a clone whose origin is the old address.
    EXPECT_NE(line_of(log, "remote_seed.batch clone=").find("claim=none"), std::string::npos)
        << "the spare went with the old base";
    EXPECT_TRUE(log.matching("remote_launch_origin_diverged").empty());
  }
}

// The base foreseen as its last seeding left it is probed inside the batch;
// one that is not (a configuration file its origin now tracks) goes the long
// way, and the tracked file is left to git. What git answered of the base in
// a launch (its origin, the files its ref tracks) is read back from files
// in the next, and only while the files git read are unchanged.
TEST_F(RemoteLaunch, AnUnforeseenBaseGoesTheLongWay) {
  const auto [origin, folder] = project_with_origin();
  ASSERT_TRUE(launch("a1").has_value());
  const fs::path base = fs::path(root) / "base/p";
  // The first launch seeds the base and caches the plan; these two must each manage with a single
  // ssh. The second of them also shows that the first did not use up or spoil the stored answers.
  for (const std::string id : {"a3", "a4"}) {
    add_agent("p", agent(id));
    const int before = ssh_starts();
    auto prepared = launch(id);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(ssh_starts() - before, 1) << id;
  }
  // A precondition for what follows: the next steps change the base behind these stored answers.
  // If the files were missing, the launch would ask git afresh and the later checks would pass
  // without showing that stale answers are dropped.
  ASSERT_TRUE(fs::exists(base / ".git/vantory-fold-stamp")) << "the answers are kept";
  ASSERT_TRUE(fs::exists(base / ".git/vantory-origin-stamp"));

  // The base's origin set to another on the host: the base is cloned again.
  git(base, {"remote", "set-url", "origin", (sshd.scratch() / "elsewhere.git").string()});
  // An untracked marker. Setting the origin's address back would satisfy the address check alone,
  // but would leave this file; a base that was cloned again cannot have it.
  spit(base / "stray", "x\n");
  add_agent("p", agent("a5"));
  {
    auto prepared = launch("a5");
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(run_program({"git", "-C", base.string(), "config", "remote.origin.url"}).out, origin.string() + "\n");
    EXPECT_FALSE(fs::exists(base / "stray"));
  }

  // Origin starts tracking .env; the base's next freshen fetches it.
  const fs::path seed = sshd.scratch() / "origin.git-seed";
  spit(seed / ".env", "TRACKED\n");
  // Forced, because the project's ignore rules cover .env and a plain add would refuse it. After
  // the push the same path is tracked by origin and ignored configuration in the local folder.
  git(seed, {"add", "-f", ".env"});
  git(seed, {"commit", "-qm", "track the env"});
  git(seed, {"push", "-q", "origin", "main"});
  // This stamp is what lets a freshen be skipped soon after the last fetch. With it gone the next
  // launch has to fetch, and so learns that .env is now tracked.
  fs::remove(fs::path(root) / "base/p/.git/vantory-last-fetch");
  add_agent("p", agent("a2"));
  {
    testing_support::LogCapture log;
    const int before = ssh_starts();
    auto prepared = launch("a2");
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(ssh_starts() - before, 2) << "the probe that stopped before the batch, then the batch";
    // The one planned file, .env, moves from the copied files to `left_to_git=1`. Copying it
    // anyway would overwrite the tracked TRACKED with the local KEY=1 and leave every new clone
    // with a modified file.
    EXPECT_NE(line_of(log, "remote_seed.base project_base").find("config_files=0 config_sources=0 left_to_git=1"),
              std::string::npos)
        << line_of(log, "remote_seed.base project_base");
    EXPECT_NE(line_of(log, "remote_seed.base project_base").find("freshen=fetched"), std::string::npos);
    EXPECT_EQ(slurp(fs::path(root) / "clones/p/a2/.env"), "TRACKED\n") << "git's file, not the local one";
  }
}

// What the GUI's launch asks besides the tree rides on the same round trip:
// the take-over runs only when the agent's tmux session lives on the host, and
// before the batch touches the clone (a refusal leaves the batch unrun); the
// transcripts step's output comes back with the launch.
TEST_F(RemoteLaunch, TheTakeOverAndTheTranscriptsRideOnTheLaunchsRoundTrip) {
  const auto [origin, folder] = project_with_origin();
  ASSERT_TRUE(launch("a1").has_value());
  const std::string session = workspace::session_name("p", "a1");

  int take_overs = 0;
  // Captured by reference in the take-over below, so one set of asks serves all the scopes: a
  // non-empty text makes the take-over refuse, and clearing it lets it succeed.
  std::string refusal;
  launch_prep::RemoteLaunchAsks asks;
  // A refusal returns before the kill, so the session is still there for the next scope to meet.
  // On success the session is ended, with `=` before its name so that tmux matches the name
  // exactly and not as a prefix. The kill's own result is ignored; the later check of
  // `remote_flag` shows whether it worked.
  asks.take_over_session = [&]() -> std::expected<void, std::string> {
    ++take_overs;
    if (!refusal.empty()) return std::unexpected(refusal);
    (void)sshd.transport().run_tmux_control({"-L", "vantory", "kill-session", "-t", "=" + session});
    return {};
  };
  asks.transcripts_script = [](std::string_view clone) {
    return "printf 'listed %s\\n' " + transport::shell_quote(clone);
  };
  // Calls the preparation directly because launch() has no way to pass the asks.
  const auto relaunch = [&] {
    auto meta = host_links::resolve_attach_meta(*state, "a1");
    // An EXPECT, since an ASSERT leaves with a bare return and cannot be used in a lambda that
    // returns a value.
    EXPECT_TRUE(meta.has_value() && meta->host);
    return remote_launch::prepare_remote_launch(*state, "a1", *meta, *meta->host, asks);
  };
  const std::string clone = (fs::path(root) / "clones/p/a1").string();

  {
    SCOPED_TRACE("no session on the host");
    testing_support::LogCapture log;
    const int before = ssh_starts();
    auto prepared = relaunch();
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(take_overs, 0);
    EXPECT_EQ(ssh_starts() - before, 1);
    EXPECT_EQ(prepared->transcripts_output, "listed " + clone + "\n");
    EXPECT_EQ(prepared->remote_flag, std::optional<bool>(false));
  }
  auto made = sshd.transport().run_tmux_control({"-L", "vantory", "new-session", "-d", "-s", session});
  ASSERT_TRUE(made.has_value() && made->status.success());
  {
    SCOPED_TRACE("a session whose take-over refuses: the batch never runs");
    refusal = "tuiStillRunning";
    testing_support::LogCapture log;
    const int before = ssh_starts();
    auto prepared = relaunch();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), "tuiStillRunning");
    EXPECT_EQ(take_overs, 1);
    // The single ssh carried the probe, found the session and stopped. The take-over then refused
    // on this side, and nothing more was sent. The refusal's text reaches the caller unchanged, so
    // a caller can tell it from other failures.
    EXPECT_EQ(ssh_starts() - before, 1);
    EXPECT_TRUE(log.matching("remote_seed.batch").empty());
  }
  // an edit of the same size, dated before the relaunch's own second: one
  // made within it is not foreseen at all, and the launch goes the long way
  spit(folder / ".env", "KEY=3\n");
  fs::last_write_time(folder / ".env", fs::file_time_type::clock::now() - std::chrono::seconds(2));
  {
    SCOPED_TRACE("a session and a base not as foreseen: the take-over still comes first");
    testing_support::LogCapture log;
    const int before = ssh_starts();
    auto prepared = relaunch();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), "tuiStillRunning");
    EXPECT_EQ(take_overs, 2);
    // The changed .env would need a copy into the base. Its absence here shows that the take-over
    // is settled before the long way changes anything on the host, not just before the batch.
    EXPECT_EQ(ssh_starts() - before, 1) << "no copy, no batch";
  }
  {
    SCOPED_TRACE("a session taken over: the copy and the batch follow it");
    refusal.clear();
    testing_support::LogCapture log;
    auto prepared = relaunch();
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(take_overs, 3);
    EXPECT_EQ(prepared->remote_flag, std::optional<bool>(false)) << "the batch looked after the take-over";
    EXPECT_EQ(prepared->transcripts_output, "listed " + clone + "\n");
    EXPECT_NE(line_of(log, "remote_launch_prepared").find("remote_round_trips=3"), std::string::npos)
        << "the probe, the copy of .env, the batch";
    // Neither refused launch had carried the edit over, so this copy is the work of the launch
    // whose take-over succeeded.
    EXPECT_EQ(slurp(fs::path(root) / "base/p/.env"), "KEY=3\n");
  }
}

// The seed manifest keeps whole seconds. A file whose second is the
// seeding's own is copied and left out of the manifest, so an edit of the
// same size later in that second reaches the host at the relaunch. (The file
// is dated a minute ahead: however slow the machine, the launch looks at it
// within or before its second.)
TEST_F(RemoteLaunch, ASameSizeEditWithinTheSecondOfTheLastLaunchReachesTheHost) {
  const auto [origin, folder] = project_with_origin();
  // The fraction is dropped, so both writes below can be given exactly the same time: at
  // 12:00:30.7 this gives 12:01:30.0.
  const auto second = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) + std::chrono::minutes(1);
  fs::last_write_time(folder / ".env", second);
  ASSERT_TRUE(launch("a1").has_value());
  const fs::path base = fs::path(root) / "base/p";
  EXPECT_EQ(slurp(base / ".env"), "KEY=1\n");
  // The manifest exists but is empty: the file was copied, as the line above shows, yet not
  // recorded as known. An entry here would claim more than whole seconds can prove.
  EXPECT_EQ(slurp(base / ".git/vantory-seed-manifest"), "");

  spit(folder / ".env", "KEY=2\n");
  // KEY=1 and KEY=2 are both 6 bytes and now carry the same second, so a manifest entry of the
  // first would match the second. The launch can notice the edit only because the entry was left
  // out.
  fs::last_write_time(folder / ".env", second);
  testing_support::LogCapture log;
  auto relaunched = launch("a1");
  ASSERT_TRUE(relaunched.has_value()) << relaunched.error();
  EXPECT_EQ(slurp(base / ".env"), "KEY=2\n");
  EXPECT_NE(line_of(log, "remote_seed.manifest").find("planned=1 changed=1 unchanged=0"), std::string::npos)
      << line_of(log, "remote_seed.manifest");
}

// A configuration file made after the plan was cached (under its 600 s)
// drops the plan: the relaunch plans again and copies the new file.
TEST_F(RemoteLaunch, ANewConfigurationFileReachesTheHostAtTheRelaunch) {
  const auto [origin, folder] = project_with_origin();
  ASSERT_TRUE(launch("a1").has_value());
  spit(folder / ".env.local", "LOCAL=1\n");
  testing_support::LogCapture log;
  auto relaunched = launch("a1");
  ASSERT_TRUE(relaunched.has_value()) << relaunched.error();
  EXPECT_NE(line_of(log, "remote_launch_prepared").find("plan=inline"), std::string::npos)
      << line_of(log, "remote_launch_prepared");
  EXPECT_EQ(slurp(fs::path(root) / "base/p/.env.local"), "LOCAL=1\n");
  // The two planned files are .env, recorded by the first launch and unchanged, and .env.local,
  // which the manifest does not know. One file counts as changed, not both: a new plan does not
  // make the launch copy everything again.
  EXPECT_NE(line_of(log, "remote_seed.manifest").find("planned=2 changed=1 unchanged=1"), std::string::npos)
      << line_of(log, "remote_seed.manifest");
}

TEST_F(RemoteLaunch, ReopenedBranchIsCheckedOutAndForgotten) {
  const fs::path origin = sshd.scratch() / "origin.git";
  const fs::path folder = sshd.scratch() / "proj";
  make_origin_and_project(origin, folder);
  // The branch is pushed and the folder then goes back to main, so a clone ends up on feature/x
  // only if the launch checks it out itself.
  git(folder, {"checkout", "-q", "-b", "feature/x"});
  spit(folder / "feature.txt", "f\n");
  git(folder, {"add", "feature.txt"});
  git(folder, {"commit", "-qm", "feature"});
  git(folder, {"push", "-q", "origin", "feature/x"});
  git(folder, {"checkout", "-q", "main"});
  make_state({project("p", folder, {agent("a1"), agent("a2")})}, root);
  state->life_cycle.remote = std::make_shared<remote_launch::RemoteLaunchService>();
  state->history_reopens.branches["a1"] = "feature/x";
  // A name with a leading dash, which git would take for an option. The launch must still succeed:
  // the agent gets its clone on main, and the entry is dropped like a used one.
  state->history_reopens.branches["a2"] = "-x";

  testing_support::LogCapture log;
  ASSERT_TRUE(launch("a1").has_value());
  const fs::path c1 = fs::path(root) / "clones/p/a1";
  EXPECT_EQ(run_program({"git", "-C", c1.string(), "rev-parse", "--abbrev-ref", "HEAD"}).out, "feature/x\n");
  EXPECT_EQ(slurp(c1 / "feature.txt"), "f\n");
  EXPECT_NE(line_of(log, "remote_seed.batch clone=").find("claim=none"), std::string::npos);
  // Waiting makes the second launch's `claim=none` mean something. Without a finished spare it
  // would be true simply because there was nothing to claim.
  ASSERT_TRUE(wait_for(fs::path(root) / "clones/p/.spare/.git/vantory-seed-stamp"));
  ASSERT_TRUE(launch("a2").has_value());
  const fs::path c2 = fs::path(root) / "clones/p/a2";
  EXPECT_EQ(run_program({"git", "-C", c2.string(), "rev-parse", "--abbrev-ref", "HEAD"}).out, "main\n");
  EXPECT_NE(line_of(log, "remote_seed.batch clone=").find("claim=none"), std::string::npos)
      << "a reopened branch never takes the spare";
  EXPECT_TRUE(fs::exists(fs::path(root) / "clones/p/.spare"));
  // Held for the read because launches change the map under this mutex. Both entries must be gone:
  // one that stayed would be applied again at the agent's next launch.
  std::lock_guard lock(state->history_reopens.branches_mutex);
  EXPECT_TRUE(state->history_reopens.branches.empty());
}

TEST_F(RemoteLaunch, HttpsOriginWithAnUnchangedPlanKeepsItsBase) {
  const fs::path origin = sshd.scratch() / "origin.git";
  const fs::path folder = sshd.scratch() / "proj";
  make_origin_and_project(origin, folder);
  const std::string https = "https://github.com/example/proj.git";
  git(folder, {"remote", "set-url", "origin", https});
  // The host reaches the service's address as the local bare repository.
  spit(sshd.home() / ".gitconfig", "[url \"" + origin.string() + "\"]\n\tinsteadOf = git@github.com:example/proj.git\n");
  make_state({project("p", folder, {agent("a1"), agent("a2")})}, root);
  state->life_cycle.remote = std::make_shared<remote_launch::RemoteLaunchService>();

  testing_support::LogCapture log;
  ASSERT_TRUE(launch("a1").has_value());
  // The host's base is cloned by the ssh form of the address although the project keeps the https
  // form. The base's own record therefore never equals the project's text, and comparing the two
  // as they stand would find a difference at each launch.
  EXPECT_EQ(run_program({"git", "-C", (fs::path(root) / "base/p").string(), "config", "remote.origin.url"}).out,
            "git@github.com:example/proj.git\n");
  // Put inside .git, so it lasts as long as the base's repository does and disappears if the base
  // is cloned again.
  spit(fs::path(root) / "base/p/.git/kept-marker", "x");
  // Makes the second launch read the https address from the project once more, so that the
  // comparison is made with a new plan and not with the cached one.
  seed_plans::forget_cached_seed_plan(*state, "p");
  ASSERT_TRUE(launch("a2").has_value());
  EXPECT_TRUE(fs::exists(fs::path(root) / "base/p/.git/kept-marker")) << "the base was cloned again";
  EXPECT_TRUE(log.matching("remote_launch_origin_diverged").empty());
}

TEST_F(RemoteLaunch, ProjectWithoutOriginGetsAnRsyncBaseMarkedOnlyWithContent) {
  const fs::path empty = sshd.scratch() / "empty";
  // The .git folder is empty and names no origin, so the base has to be filled from the folder
  // itself. Neither it nor the .DS_Store beside it counts as content.
  fs::create_directories(empty / ".git");
  spit(empty / ".DS_Store", "x");
  const fs::path full = sshd.scratch() / "full";
  spit(full / "main.txt", "content\n");
  make_state({project("e", empty, {agent("a1")}), project("f", full, {agent("b1")})}, root);
  state->life_cycle.remote = std::make_shared<remote_launch::RemoteLaunchService>();

  testing_support::LogCapture log;
  ASSERT_TRUE(launch("a1").has_value());
  // The launch succeeds, but the base is not marked complete. A mark on an empty base would tell
  // later launches that it is seeded, and files added to the project afterwards would be missed.
  EXPECT_FALSE(fs::exists(fs::path(root) / "base/e/.vantory-seed-complete"));
  EXPECT_EQ(log.matching("no-origin seed shipped no content yet").size(), 1u);
  auto prepared = launch("b1");
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_TRUE(fs::exists(fs::path(root) / "base/f/.vantory-seed-complete"));
  EXPECT_EQ(slurp(fs::path(root) / "clones/f/b1/main.txt"), "content\n");
}

TEST_F(RemoteLaunch, RefusalsRunNothingOrSaveNothing) {
  const fs::path folder = sshd.scratch() / "proj";
  spit(folder / "main.txt", "x\n");
  // Slot 625 is the last that fits: its port base is 65500, which leaves 35 ports up to 65535.
  // Slot 626 lies past it. Both are saved with their agents, so the launch checks a number it did
  // not choose itself.
  make_state({project("p", folder, {agent("a1"), agent("s625", 625), agent("s626", 626)})}, std::nullopt);
  state->life_cycle.remote = std::make_shared<remote_launch::RemoteLaunchService>();
  {
    const int before = ssh_starts();
    auto refused = launch("a1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), remote_launch::kNotProvisioned);
    // The refusal comes from the saved host entry alone, so it costs no connection and works for a
    // host that cannot be reached.
    EXPECT_EQ(ssh_starts(), before) << "no ssh started";
  }
  // A new state over the same folders, now with a base root. The service has to be installed
  // again, since it belonged to the state that is replaced.
  make_state({project("p", folder, {agent("s625", 625), agent("s626", 626)})}, root);
  state->life_cycle.remote = std::make_shared<remote_launch::RemoteLaunchService>();
  auto far = launch("s626");
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error(), "portSlotOutOfRange");
  // Saving a clone path here would make the next launch treat the agent as one that has a clone,
  // though none was made.
  EXPECT_FALSE(saved_agent("s626")->clone_path.has_value());
  EXPECT_FALSE(fs::exists(fs::path(root) / "clones/p/s626"));
  auto last = launch("s625");
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(last->port_base, 65500);
}

TEST_F(RemoteLaunch, AFailedCloneStepFailsTheLaunchAndRecordsNothing) {
  const fs::path folder = sshd.scratch() / "proj";
  spit(folder / "main.txt", "x\n");
  make_state({project("p", folder, {agent("a1")})}, root);
  state->life_cycle.remote = std::make_shared<remote_launch::RemoteLaunchService>();
  // A file where the project's clones folder belongs: the copy cannot be made.
  spit(fs::path(root) / "clones/p", "in the way");
  testing_support::LogCapture log;
  auto failed = launch("a1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), remote_launch::kCloneFailed);
  // The log gives the clone's path from the home folder on and the step's exit code, while the
  // caller gets the general text. Exactly one such line is expected, so the failure is not
  // reported twice.
  EXPECT_EQ(log.matching("ERROR remote_seed.batch clone cp failed clone=.vantory/clones/p/a1 rc=1").size(), 1u);
  // The clone path, the slot and the launch record belong together and are kept only after the
  // clone step has succeeded. A relaunch after the cause is removed then starts as a true first
  // launch.
  EXPECT_FALSE(saved_agent("a1")->clone_path.has_value());
  EXPECT_FALSE(saved_agent("a1")->port_slot.has_value()) << "the new reservation is given back";
  EXPECT_TRUE(log.matching("remote_launch_prepared").empty());
}

TEST_F(RemoteLaunch, BaseProbeFreshensReadsTheManifestAndLeavesTrackedFilesToGit) {
  const fs::path origin = sshd.scratch() / "origin.git";
  const fs::path folder = sshd.scratch() / "proj";
  make_origin_and_project(origin, folder);
  const remote_seed::SshCloneHost host(sshd.transport());
  const std::string base = root + "/base/p";
  const std::string spare = root + "/clones/p/.spare";
  testing_support::LogCapture log;

  // Runs first, while no base exists. The failed clone must leave nothing behind that looks like a
  // base, or the first probe of the loop below would not make one.
  auto failed = remote_seed::probe_base(host, base, spare, std::string("/nonexistent/origin.git"), folder, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "remote base git clone failed");
  EXPECT_EQ(log.matching("ERROR remote_seed.base git clone failed base=.vantory/base/p code=Some(").size(), 1u);

  std::vector<remote_seed::FreshenOutcome> seen;
  // The same call three times, with three outcomes: the first clones, so there is nothing to
  // freshen; the second finds no earlier fetch on record and fetches; the third comes right after
  // that fetch and skips it.
  for (int i = 0; i < 3; ++i) {
    auto probe = remote_seed::probe_base(host, base, spare, origin.string(), folder, true);
    ASSERT_TRUE(probe.has_value()) << probe.error();
    seen.push_back(probe->freshen);
    EXPECT_TRUE(probe->tracked.contains("README"));
    EXPECT_EQ(probe->round_trips, 1u);
  }
  EXPECT_EQ(seen, (std::vector<remote_seed::FreshenOutcome>{remote_seed::FreshenOutcome::None,
                                                            remote_seed::FreshenOutcome::Fetched,
                                                            remote_seed::FreshenOutcome::Skipped}));

  // A manifest line that does not read: every path is copied, the line a WARN.
  spit(fs::path(base) / ".git/vantory-seed-manifest", "abc\t1\t.env");
  auto probe = remote_seed::probe_base(host, base, spare, origin.string(), folder, true);
  ASSERT_TRUE(probe.has_value());
  // "abc" stands where a number belongs. The probe still succeeds and reports the kind, so a
  // damaged manifest costs one full copy and does not block the launch.
  EXPECT_EQ(probe->manifest.kind, remote_seed::ManifestRead::Kind::Unparsed);
  // Three files take three ways: .env is planned and copied, README is tracked by the base and
  // left to git, and gone.env does not exist in the folder. The missing one is no error, since a
  // file can vanish between the planning and the copy.
  auto seeded = remote_seed::seed_base_config(host, base, *probe, {{folder, {".env", "README", "gone.env"}}});
  ASSERT_TRUE(seeded.has_value()) << seeded.error();
  EXPECT_EQ(seeded->left_to_git, 1u);
  EXPECT_EQ(seeded->planned, std::vector<std::string>{".env"}) << "a file that cannot be read is skipped";
  EXPECT_EQ(seeded->config_files, 1u);
  EXPECT_EQ(seeded->round_trips, 2u);
  EXPECT_EQ(slurp(fs::path(base) / ".env"), "KEY=1\n");
  EXPECT_EQ(log.matching("WARN remote_seed.manifest project_base=.vantory/base/p planned=1 changed=1 unchanged=0 "
                         "removed=0 box=absent outcome=unparsed")
                .size(),
            1u);

  // A failed copy keeps the stored entries, so the next launch copies again.
  spit(fs::path(base) / ".git/vantory-seed-manifest", "6\t1\t.env\n");
  probe = remote_seed::probe_base(host, base, spare, origin.string(), folder, false);
  ASSERT_TRUE(probe.has_value());
  // The copy is sent through the local transport, not the loopback host, which makes it fail. The
  // seeding still returns a value: a configuration that could not be copied is logged and does not
  // stop the launch.
  const remote_seed::SshCloneHost local(transport::Transport::local());
  seeded = remote_seed::seed_base_config(local, base, *probe, {{folder, {".env"}}});
  ASSERT_TRUE(seeded.has_value());
  // The text is the stored one, byte for byte. Its entry does not match the local .env, so the
  // next launch again counts the file as changed. Recording the new size and time now would claim
  // a copy that never arrived.
  EXPECT_EQ(seeded->manifest_text, "6\t1\t.env\n");
  EXPECT_EQ(log.matching("config transfer failed base=.vantory/base/p files=1").size(), 1u);
}

TEST_F(RemoteLaunch, HostileNestedUrlRunsNothingAndHooksAreNeverSeenHalfWritten) {
  const remote_seed::SshCloneHost host(sshd.transport());
  const fs::path clone = sshd.home() / "c";
  fs::create_directories(clone);
  // The address starts with two dashes, so git would read it as an option naming a command to run.
  // The step has to refuse it. The run itself still has a value: a failed step is reported through
  // its own code in the batch output, not as a failed ssh.
  auto ran = host.run_status(remote_seed::wrap_step(
      "nested", remote_seed::nested_step(clone.string(), {{"lib/n", "--upload-pack=touch pwned;"}}), false));
  ASSERT_TRUE(ran.has_value()) << ran.error();
  auto out = remote_seed::read_batch_output(ran->out);
  ASSERT_TRUE(out.steps.contains("nested"));
  EXPECT_EQ(out.steps.at("nested").rc, 1);
  // Looked for in each folder the command could have run from: the home folder, the nested folder
  // and the clone.
  EXPECT_FALSE(fs::exists(sshd.home() / "pwned"));
  EXPECT_FALSE(fs::exists(clone / "lib/pwned"));
  EXPECT_FALSE(fs::exists(clone / "pwned"));

  // 20 batches rewrite the hook script while a loop runs it.
  remote_seed::SupportFiles files;
  files.tmux_conf_path = root + "/support/tmux.conf";
  files.hook_path = root + "/support/vantory-claude-hooks.sh";
  files.settings_path = root + "/support/vantory-hooks-settings.json";
  // The long comment line makes the script take time to write and to read, so a write in place
  // would be caught half done. `complete` is printed by the last line and shows that bash read the
  // file to its end.
  files.hook_text = "#!/bin/bash\n" + std::string(200000, '#') + "\necho complete\n";
  files.settings_text = "{}\n";
  // The files must exist before the loop starts, or its first runs would find no script and be
  // counted as bad.
  ASSERT_TRUE(host.run_status(remote_seed::hooks_step(files)).has_value());
  const fs::path verdict = sshd.scratch() / "verdict";
  // Runs the script over and over until the stop file appears or 8 seconds have passed. Error
  // output is joined to the result, so a syntax error from a cut-off file counts as bad too. The
  // verdict is one line, the bad runs and then all runs: "0 57" would be 57 runs without a fault.
  std::thread runner([&] {
    remote_test::run_program({"bash", "-c",
                              "end=$((SECONDS+8)); bad=0; n=0; while [ $SECONDS -lt $end ] && [ ! -e '" +
                                  (sshd.scratch() / "stop").string() + "' ]; do r=$(bash '" + files.hook_path +
                                  "' 2>&1); [ \"$r\" = complete ] || bad=$((bad+1)); n=$((n+1)); done; echo \"$bad $n\" > '" +
                                  verdict.string() + "'"});
  });
  for (int i = 0; i < 20; ++i) {
    auto wrote = host.run_status(remote_seed::wrap_step("hooks", remote_seed::hooks_step(files), false));
    ASSERT_TRUE(wrote.has_value());
    EXPECT_EQ(remote_seed::read_batch_output(wrote->out).steps.at("hooks").rc, 0);
  }
  spit(sshd.scratch() / "stop", "");
  // The verdict is written when the loop has ended, so it may be read only after the join.
  runner.join();
  std::istringstream v(slurp(verdict));
  // The -1 makes the check below fail if the loop left no verdict, for instance because bash did
  // not start.
  int bad = -1, runs = 0;
  v >> bad >> runs;
  EXPECT_EQ(bad, 0) << runs << " runs";
  // No bad runs among no runs would prove nothing.
  EXPECT_GT(runs, 0);
  // New text goes to a temporary file first and is then renamed over the old one. After 20 batches
  // none of these may be left over.
  for (const auto& e : fs::directory_iterator(fs::path(root) / "support"))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST_F(RemoteLaunch, LineBreakInAFileNameSurvivesTheHashLines) {
  const remote_seed::SshCloneHost host(sshd.transport());
  const fs::path clone = sshd.home() / "h";
  // The names hold a real line break and a single backslash. The sha256 tools write such names
  // escaped, with a backslash at the start of the line, and the parser has to undo both.
  spit(clone / "two\nlines.env", "a");
  spit(clone / "back\\slash", "b");
  spit(clone / "plain", "c");
  // Names are separated by NUL, the one byte a path cannot contain; a line break would cut the
  // first name in two. The NULs are added as single characters because a literal with one inside
  // would end there when turned into a string.
  std::string input = std::string("two\nlines.env") + '\0' + "back\\slash" + '\0' + "plain" + '\0';
  auto out = host.run_with_stdin(remote_seed::hash_files_command(clone.string()), input);
  ASSERT_TRUE(out.has_value()) << out.error();
  auto hashes = remote_seed::parse_hash_lines(*out);
  EXPECT_EQ(hashes.size(), 3u) << *out;
  EXPECT_TRUE(hashes.contains("two\nlines.env"));
  EXPECT_TRUE(hashes.contains("back\\slash"));
  // The value kept is the first 8 bytes of the digest, read from the left: the 16 hex digits
  // 2e7d2c03a9507ae2 become this number.
  EXPECT_EQ(hashes.at("plain"), 0x2e7d2c03a9507ae2ULL) << "sha256 of \"c\"";
}

}  // namespace
}  // namespace remote_launch_test
