// Agent creation on a real workspace file in a HOME of the test's own, with a
// project cloned from a bare origin: the label rules, the record built from
// the defaults, the refusals that leave the file as it was, the claim of a
// laid-out spare, the eager clone published on origin's branch, and the
// record of a remote agent.
#include "agents-plugin/agents/creation/agent_creation/creation.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/agent_creation/creation_test_world.hpp"

namespace agent_creation_test {
namespace {

// Sets just the fields that the label, order and clone path rules read; the rest keep the record's
// defaults.
Agent ct_agent(std::string id, std::string label, std::optional<std::string> clone = {}, bool preserved = false,
               std::int64_t created = 0) {
  Agent a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.clone_path = std::move(clone);
  a.preserved = preserved;
  a.created_at = created;
  return a;
}

// A lowercase hyphenated version-4 UUID, as the workspace's agent ids are.
bool ct_is_agent_id(std::string_view id) {
  // The size is tested first, so the indexing after it stays in range. Position 14 holds the
  // version digit.
  return id.size() == 36 && id[8] == '-' && id[13] == '-' && id[14] == '4' && id[18] == '-' && id[23] == '-' &&
         id.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

// The ids are "a0", "a1" and so on in list order, so they are distinct within one list.
std::vector<Agent> ct_labelled(std::initializer_list<const char*> labels) {
  std::vector<Agent> out;
  int n = 0;
  for (const char* l : labels) out.push_back(ct_agent("a" + std::to_string(n++), l));
  return out;
}

// ---- labels ----------------------------------------------------------------------

TEST(AgentLabels, GivenLabelsAreTrimmedAndMeasuredInCharacters) {
  std::string sixty_e;
  for (int i = 0; i < 60; ++i) sixty_e += "\xC3\xA9";  // é, two bytes each
  struct Case {
    std::string given;
    std::string want;  // the label, or "error: <text>"
  };
  const Case cases[] = {
      {"   ", "error: agent name cannot be empty"},
      {"\t\u3000\u00A0", "error: agent name cannot be empty"},  // Unicode white space only
      {"", "error: agent name cannot be empty"},
      {std::string(61, 'x'), "error: agent name is too long"},
      {std::string(60, 'x'), std::string(60, 'x')},
      {sixty_e, sixty_e},  // 120 bytes, 60 characters
      {sixty_e + "x", "error: agent name is too long"},
      {"  " + std::string(60, 'y') + "\u2003", std::string(60, 'y')},  // white space does not count
      {" fix the build ", "fix the build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Both outcomes are folded into one string below, so a label that is wrongly accepted fails
    // the same comparison as a wrong error text.
    const auto got = agent_creation::validate_agent_label(c.given);
    EXPECT_EQ(got ? *got : "error: " + got.error(), c.want);
  }
}

TEST(AgentLabels, TheDefaultLabelFollowsTheLargestCountingNumber) {
  struct Case {
    std::vector<Agent> agents;
    const char* want;
  };
  // In the fourth row each label misses by one detail: a capital letter, a letter after the
  // digits, no space, no digits, a second space, a leading space and a trailing space. None of
  // them counts, so numbering starts at 1.
  const Case cases[] = {
      {{}, "agent 1"},
      {ct_labelled({"claude 2"}), "agent 3"},
      {ct_labelled({"agent 3", "codex 7", "claude x"}), "agent 8"},
      {ct_labelled({"Agent 9", "agent 09x", "agent", "agent ", "agent  4", " agent 5", "agent 6 "}), "agent 1"},
      {ct_labelled({"muse 007"}), "agent 8"},
      {ct_labelled({"muse 18446744073709551615"}), "agent 18446744073709551615"},  // saturates
      {ct_labelled({"agent 18446744073709551616", "agent 2"}), "agent 3"},          // past 64 bits: not counted
      {ct_labelled({"agent \xD9\xA3"}), "agent 1"},                                 // a non-ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(agent_creation::default_agent_label(c.agents), c.want);
  }
}

// ---- records ---------------------------------------------------------------------

TEST(NewAgentRecord, FieldsComeFromTheDefaultsAndTheHarness) {
  testing_support::TempDir dir;
  const fs::path git_folder = dir.path() / "git";
  const fs::path plain = dir.path() / "plain";
  // An empty .git folder is enough here, since the record depends only on its presence.
  fs::create_directories(git_folder / ".git");
  fs::create_directories(plain);

  // Default models are kept by harness name and default efforts by model id. This set exercises
  // both fallbacks in turn: the unlisted model becomes "opus", then the effort stored for "opus"
  // is read, found unlisted and replaced.
  workspace::AgentDefaults tuned;
  tuned.default_models["claude"] = "no-such-model";  // not offered: the harness's default instead
  tuned.default_efforts["opus"] = "turbo";            // not offered: "default"
  workspace::AgentDefaults high;
  high.default_efforts["opus"] = "high";

  // Folder and defaults are pointers to the locals around the table, which outlive the loop.
  struct Case {
    const char* name;
    const fs::path* folder;
    const workspace::AgentDefaults* defaults;
    AgentKind kind;
    std::optional<UiMode> mode;
    std::optional<bool> bare;
    bool want_in_place, want_bare;
    UiMode want_mode;
    const char *want_model, *want_effort, *want_permission;
  };
  const workspace::AgentDefaults plain_defaults;
  // The codex row expects effort "high" although nothing was set. It must come from the lookup of
  // the default effort, because new_agent_record's own fallback would give "default".
  const Case cases[] = {
      {"claude, defaults untouched", &git_folder, &plain_defaults, AgentKind::claude, {}, {}, false, false,
       UiMode::gui, "opus", "default", "auto"},
      {"folder without .git", &plain, &plain_defaults, AgentKind::claude, {}, {}, true, false, UiMode::gui, "opus",
       "default", "auto"},
      {"bare with gui", &git_folder, &plain_defaults, AgentKind::claude, UiMode::gui, true, false, true, UiMode::gui,
       "opus", "default", "auto"},
      {"bare with terminal", &git_folder, &plain_defaults, AgentKind::claude, UiMode::terminal, true, false, false,
       UiMode::terminal, "opus", "default", "auto"},
      {"bare muse: not supported", &git_folder, &plain_defaults, AgentKind::muse, {}, true, false, false, UiMode::gui,
       "muse-spark-1.3", "default", "unrestricted"},
      {"bare codex", &git_folder, &plain_defaults, AgentKind::codex, {}, true, false, true, UiMode::gui, "sol",
       "high", "autonomous"},
      {"models and efforts not offered", &git_folder, &tuned, AgentKind::claude, {}, {}, false, false, UiMode::gui,
       "opus", "default", "auto"},
      {"an offered effort", &git_folder, &high, AgentKind::claude, {}, {}, false, false, UiMode::gui, "opus", "high",
       "auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // created_at holds whole seconds, so this start time is cut to seconds before it is compared.
    // A start at 10.2 s and a record made at 10.9 s both read 10, which passes.
    const auto before = std::chrono::system_clock::now();
    // The agent list is empty, so each row gets the label "agent 1".
    const Agent a = agent_creation::new_agent_record(*c.folder, {}, *c.defaults, c.kind, {}, c.mode, c.bare);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.label, "agent 1");
    EXPECT_EQ(a.in_place, c.want_in_place);
    EXPECT_EQ(a.bare, c.want_bare);
    EXPECT_EQ(a.ui_mode, c.want_mode);
    EXPECT_EQ(a.model, c.want_model);
    EXPECT_EQ(a.effort, c.want_effort);
    EXPECT_EQ(a.permission_mode, c.want_permission);
    EXPECT_GE(a.created_at, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    // new_agent_record leaves these unset; for an agent outside its project folder, clone_path is
    // filled in later by eager_clone_path.
    EXPECT_FALSE(a.clone_path || a.port_slot || a.order || a.host_id || a.preparation || a.browser_profile_id);
  }
}

TEST(OtherAgentClonePaths, LiveClonesFirstThenPreservedNewestFirstInEach) {
  // "self" has the newest time, 99, and would come first if it were not left out; "none", at 98,
  // has no path to give.
  const std::vector<Agent> agents = {
      ct_agent("old", "x", "/c/old", false, 10),   ct_agent("kept-new", "x", "/c/kept-new", true, 50),
      ct_agent("self", "x", "/c/self", false, 99), ct_agent("none", "x", std::nullopt, false, 98),
      ct_agent("new", "x", "/c/new", false, 40),   ct_agent("kept-old", "x", "/c/kept-old", true, 5),
      ct_agent("tie", "x", "/c/tie", false, 10),
  };
  // Live agents come out as 40, 10, 10 and preserved ones as 50, 5, so "kept-new" stays behind
  // older live clones. "old" precedes "tie" because equal times keep their list order.
  EXPECT_EQ(agent_creation::other_agent_clone_paths(agents, "self"),
            (std::vector<std::string>{"/c/new", "/c/old", "/c/tie", "/c/kept-new", "/c/kept-old"}));
}

TEST(NewRemoteAgentRecord, InsertedFirstWithTheRemoteFields) {
  workspace::Workspace ws;
  workspace::Host host;
  host.id = "h1";
  ws.hosts = {host};
  workspace::Project p;
  p.id = "p1";
  // One agent labelled "agent 4" makes "agent 5" the expected default label further down.
  p.agents = ct_labelled({"agent 4"});
  ws.projects = {p};
  ws.settings.model = "sonnet";
  ws.settings.effort = "bogus";  // not one of the six: "default"

  struct Refusal {
    const char* project;
    const char* host;
    bool refuse_cleanup;
    const char* want;
  };
  // The three refusals share one workspace, so a record left behind by one of them would also show
  // in the count of the next.
  const Refusal refusals[] = {
      {"p1", "nope", false, "host not found for remote agent"},
      {"nope", "h1", false, "project not found"},
      {"p1", "h1", true, "cleanupInProgress"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.want);
    CtCleanupRefusing refusing("p1");
    auto got = agent_creation::new_remote_agent_record(r.refuse_cleanup ? &refusing : nullptr, ws, r.project, r.host,
                                                       std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), r.want);
    EXPECT_EQ(ws.projects[0].agents.size(), 1u);
  }

  // A null cleanup admits the thread, so this call reaches the insertion.
  auto made = agent_creation::new_remote_agent_record(nullptr, ws, "p1", "h1", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(ws.projects[0].agents.size(), 2u);
  // A reference into the list, good only until the next insertion.
  const Agent& first = ws.projects[0].agents[0];
  EXPECT_EQ(first.id, made->id);
  EXPECT_TRUE(ct_is_agent_id(first.id)) << first.id;
  EXPECT_NE(first.id, ws.projects[0].agents[1].id);
  EXPECT_EQ(first.label, "agent 5");
  EXPECT_EQ(first.host_id, "h1");
  EXPECT_EQ(first.kind, AgentKind::claude);
  EXPECT_EQ(first.ui_mode, UiMode::terminal);
  EXPECT_EQ(first.permission_mode, "auto");
  EXPECT_EQ(first.model, "sonnet");
  // The unlisted "bogus" was replaced when the values for a new agent were taken from the
  // settings.
  EXPECT_EQ(first.effort, "default");
  EXPECT_FALSE(first.in_place || first.bare || first.clone_path);
  EXPECT_GT(first.created_at, 0);

  // This insertion into the same vector invalidates `first`, so the check after it reads the list
  // again.
  auto labelled = agent_creation::new_remote_agent_record(nullptr, ws, "p1", "h1", std::string("  as given "));
  ASSERT_TRUE(labelled);
  EXPECT_EQ(ws.projects[0].agents[0].label, "  as given ");
}

// ---- agent_add -------------------------------------------------------------------

TEST(AgentAdd, RefusalsLeaveTheFileAsItWas) {
  CreationWorld world;
  // One existing agent, so an unwanted insertion shows as a count of two at the end.
  world.write_project({ct_agent("a0", "claude 2")});
  struct Case {
    const char* name;
    std::optional<std::string> label;
    std::optional<UiMode> mode;
    std::optional<AgentKind> kind;
    const char* project;
    bool refuse_cleanup;
    const char* want;
  };
  const Case cases[] = {
      {"blank label", std::string(" \t "), {}, {}, "p1", false, "agent name cannot be empty"},
      {"unknown view mode", {}, UiMode::unknown, {}, "p1", false, "unknownValue"},
      {"unknown kind", {}, {}, AgentKind::unknown, "p1", false, "unknownValue"},
      {"unknown project", {}, {}, {}, "p9", false, "project not found"},
      {"cleanup in progress", {}, {}, {}, "p1", true, "cleanupInProgress"},
  };
  // Compared again after the loop: a file replaced by another with the same content would still
  // have a new inode.
  const ino_t before = world.inode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in every round, so the refusing cleanup of one case is not carried into another.
    world.state->life_cycle.cleanup = c.refuse_cleanup ? std::make_shared<CtCleanupRefusing>("p1") : nullptr;
    testing_support::LogCapture log;
    auto got = world.add(c.label, c.mode, {}, c.kind, c.project);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    // The closing line of agent_add_impl belongs to successful adds only, so a refused one must
    // not log it.
    EXPECT_TRUE(log.matching("INFO agent_add ").empty());
  }
  EXPECT_EQ(world.inode(), before);
  EXPECT_EQ(world.read().projects[0].agents.size(), 1u);
}

TEST(AgentAdd, ArgumentsAreCheckedBeforeTheStoreIsLocked) {
  CreationWorld world;
  world.write_project();
  // Another process holds the workspace's lock past the wait: a call that
  // took the lock would answer the lock's failure.
  testing_support::EnvGuard wait("LOCK_WAIT_MS", "100");
  // += appends to the file name itself, giving the lock file beside the workspace file; /= would
  // have named an entry below it.
  fs::path lock = world.home.primary();
  lock += ".lock";
  testing_support::FlockHolder holder(lock);
  ASSERT_TRUE(holder.held());
  // Each of these three calls would answer with the lock's error if the store were locked before
  // the arguments were checked.
  EXPECT_EQ(world.add({}, UiMode::unknown).error(), "unknownValue");
  EXPECT_EQ(world.add({}, {}, {}, AgentKind::unknown).error(), "unknownValue");
  EXPECT_EQ(world.add(std::string(61, 'x')).error(), "agent name is too long");
  // The counter-check: a call with good arguments does fail on the lock, which proves that the
  // holder really blocks and the three answers above came earlier.
  const auto locked = world.add();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with("acquire workspace lock: ")) << locked.error();
}

TEST(AgentAdd, AMissingFolderIsRefusedAndLogged) {
  CreationWorld world;
  world.write_project();
  // The folder goes after the project is saved, so the record is found but its path leads nowhere.
  fs::remove_all(world.project);
  const ino_t before = world.inode();
  testing_support::LogCapture log;
  auto got = world.add();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "projectFolderMissing");
  EXPECT_EQ(log.matching("[vantory] WARN agent_add.refused project_id=p1 reason=projectFolderMissing").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(world.inode(), before);
  EXPECT_TRUE(world.read().projects[0].agents.empty());
}

TEST(AgentAdd, AFailedSaveClaimsNoSpareAndStartsNoClone) {
  CreationWorld world;
  world.write_project();
  // A spare is laid out so that a claim made too early would be seen: the folder would have left
  // its place.
  world.lay_out_spare();
  // A backup written by a newer build: the save refuses to overwrite it.
  store_testing::put(world.home.backup(), R"({"schemaVersion":99,"projects":[]})");
  const ino_t before = world.inode();
  testing_support::LogCapture log;
  auto got = world.add();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "workspaceNewerSchema");
  EXPECT_EQ(world.inode(), before);
  EXPECT_TRUE(world.read().projects[0].agents.empty());
  // The file alone would not show a leftover: this looks at the workspace in memory, from which
  // the failed save must have taken the inserted record back.
  EXPECT_TRUE(world.state->store().workspace.lock()->projects[0].agents.empty());
  EXPECT_TRUE(agents::clone::has_git_dir(world.spare_dir()));
  EXPECT_TRUE(log.matching("spare_claimed").empty());
  EXPECT_TRUE(log.matching("INFO agent_add ").empty());
  // The key set has its own mutex, which must be held while the keys are read directly.
  std::lock_guard lock(world.state->gates.eager_clone_pending->mutex);
  EXPECT_TRUE(world.state->gates.eager_clone_pending->keys.empty());
  EXPECT_TRUE(world.spares->calls().empty());
}

TEST(AgentAdd, TheKindComesFromTheDefaultsHarness) {
  CreationWorld world;
  workspace::AgentDefaults settings;
  // The name selects the kind, and the kind then decides the permission mode and model checked
  // below.
  settings.harness = "codex";
  world.write_project({}, settings);
  auto got = world.add({}, UiMode::terminal);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->kind, AgentKind::codex);
  EXPECT_EQ(got->permission_mode, "autonomous");
  EXPECT_EQ(got->model, "sol");
  EXPECT_EQ(world.read().projects[0].agents.at(0).permission_mode, "autonomous");

  // A harness name that names none: Claude Code.
  settings.harness = "Codex";
  // Rewriting the project also drops the codex agent of the first half, because the list passed is
  // empty again.
  world.write_project({}, settings);
  auto claude = world.add();
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(claude->kind, AgentKind::claude);
  EXPECT_EQ(claude->permission_mode, "auto");
  // Two adds start two jobs and each ends up asking for a spare build. Waiting for both keeps the
  // test from ending while they still work.
  ASSERT_TRUE(world.spares->wait_for(2));
}

TEST(AgentAdd, AFolderWithoutGitGetsAnAgentInPlaceAndNoClone) {
  CreationWorld world;
  // Removed before the add: without .git the record is marked in place, and that alone rules out a
  // clone.
  fs::remove_all(world.project / ".git");
  world.write_project();
  testing_support::LogCapture log;
  // Asks for bare together with the terminal view, a pair that new_agent_record turns into a plain
  // terminal agent.
  auto got = world.add({}, UiMode::terminal, true);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->in_place);
  EXPECT_FALSE(got->clone_path);
  EXPECT_FALSE(got->bare);
  EXPECT_FALSE(ct_in(world.state->gates.eager_clone_pending, got->id));
  // The timeline is begun even though no clone is started. Taking it also shows that it is not
  // marked remote.
  const auto timeline = spawn_timeline::take_spawn_timeline(*world.state, got->id);
  ASSERT_TRUE(timeline);
  EXPECT_FALSE(timeline->remote);
  EXPECT_EQ(log.matching("[vantory] INFO agent_add agent=" + got->id + " ui_mode=Terminal dur_ms=").size(), 1u)
      << testing::PrintToString(log.lines());
  // The short pattern covers every line with this text in it, the warning for a clone that could
  // not start included.
  EXPECT_TRUE(log.matching("eager_clone").empty());
  EXPECT_TRUE(world.spares->calls().empty());
  const auto stored = world.read().projects[0].agents;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].in_place);
  EXPECT_FALSE(stored[0].clone_path);
}

TEST(AgentAdd, TheEagerClonePublishesTheCloneOnOriginsBranch) {
  CreationWorld world;
  // "claude 2" makes the new label "agent 3", and the clone path of this agent is handed to the
  // job as a sibling.
  world.write_project({ct_agent("a0", "claude 2", "/elsewhere/a0", false, 5)});
  testing_support::LogCapture log;
  auto got = world.add();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(ct_is_agent_id(got->id)) << got->id;
  EXPECT_EQ(got->label, "agent 3");
  EXPECT_EQ(got->ui_mode, UiMode::gui);
  ASSERT_TRUE(got->clone_path);
  // The expected folder is computed from the label and the id in the answer, so it also shows that
  // both were final when the path was made.
  const auto expected_dir = agents::clone::agent_clone_dir("app", "p1", "agent 3", got->id);
  ASSERT_TRUE(expected_dir);
  EXPECT_EQ(*got->clone_path, expected_dir->string());

  // Saved first in the list, as returned.
  const auto stored = world.read().projects[0].agents;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, got->id);
  EXPECT_EQ(stored[0].clone_path, got->clone_path);
  EXPECT_EQ(stored[1].id, "a0");
  EXPECT_EQ(log.matching("[vantory] INFO agent_add agent=" + got->id + " ui_mode=Gui dur_ms=").size(), 1u);

  // The clone is made on another thread. The recorded spare build is the sign that the job is past
  // publishing, so the log and the folder are read only after it.
  ASSERT_TRUE(world.spares->wait_for(1));
  const auto provisioned = log.matching("eager_clone_provisioned");
  ASSERT_EQ(provisioned.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_TRUE(provisioned[0].starts_with("[vantory] INFO eager_clone_provisioned agent=" + got->id +
                                         " claimed=false dur_ms="))
      << provisioned[0];
  const fs::path clone = *got->clone_path;
  EXPECT_EQ(sh_out(git_in(clone) + "rev-parse HEAD"), sh_out(git_in(world.origin) + "rev-parse main"));
  // The clone must point at the origin itself, not at the project folder it was seeded from.
  EXPECT_EQ(sh_out(git_in(clone) + "remote get-url origin"), world.origin.string());
  EXPECT_EQ(testing_support::slurp(clone / "README"), "one\n");
  EXPECT_EQ(world.spares->calls(),
            (std::vector<std::string>{"build managed=no project=p1 folder=" + world.project.string() +
                                      " spare=" + world.spare_dir().string()}));
  // The job has taken the mark that spawn_eager_clone made before starting it.
  EXPECT_FALSE(ct_in(world.state->gates.eager_clone_pending, got->id));
}

TEST(AgentAdd, ALaidOutSpareBecomesTheAgentsClone) {
  CreationWorld world;
  world.write_project();
  world.lay_out_spare();
  testing_support::LogCapture log;
  auto got = world.add();
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->clone_path);
  EXPECT_EQ(log.matching("[vantory] INFO spare_claimed dst=" + *got->clone_path + " project=p1").size(), 1u)
      << testing::PrintToString(log.lines());
  // Checked without waiting, because the rename is done on the caller's thread before agent_add
  // returns.
  EXPECT_FALSE(ct_present(world.spare_dir()));
  EXPECT_TRUE(agents::clone::has_git_dir(*got->clone_path));
  // Only this mark can be checked here. The job may already have taken the pending reset, so that
  // one is looked at after the wait.
  EXPECT_TRUE(ct_in(world.state->gates.spare_attach, got->id));

  ASSERT_TRUE(world.spares->wait_for(1));
  // The job found the pending reset and refreshed the former spare for the agent.
  EXPECT_EQ(log.matching("INFO spare_config_refreshed clone=").size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_FALSE(ct_in(world.state->gates.pending_spare_reset, got->id));
  EXPECT_TRUE(ct_in(world.state->gates.spare_attach, got->id));  // only an attach takes it
  // The flag from the claim travels through the job into its log line; a clone made without a
  // spare logs claimed=false.
  const auto provisioned = log.matching("eager_clone_provisioned agent=" + got->id + " claimed=true dur_ms=");
  EXPECT_EQ(provisioned.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_EQ(sh_out(git_in(*got->clone_path) + "rev-parse HEAD"), sh_out(git_in(world.origin) + "rev-parse main"));
}

TEST(AgentAdd, AManagedBaseIsCheckedOutBeforeTheCloneIsBuiltFromIt) {
  CreationWorld world;
  // A folder the application made a repository of: origin known, nothing checked out.
  fs::remove_all(world.project);
  // init and remote add fetch nothing, so the README can only appear in the folder once the job
  // checks the base out.
  ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(world.project) + " && " + git_in(world.project) +
                    "remote add origin " + sh_quote(world.origin)));
  workspace::Workspace ws;
  ws.projects = {world.project_record()};
  // Tells the job that it may fill the project folder itself before copying from it.
  ws.projects[0].managed_base = true;
  world.write(ws);
  testing_support::LogCapture log;
  auto got = world.add();
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->clone_path);
  ASSERT_TRUE(world.spares->wait_for(1));
  EXPECT_EQ(log.matching("INFO base_materialize project=").size(), 1u) << testing::PrintToString(log.lines());
  // Both folders are compared: the base must have been filled, and the clone must hold the same
  // content.
  EXPECT_EQ(testing_support::slurp(world.project / "README"), "one\n");
  EXPECT_EQ(testing_support::slurp(fs::path(*got->clone_path) / "README"), "one\n");
  EXPECT_EQ(world.spares->calls(),
            (std::vector<std::string>{"build managed=yes project=p1 folder=" + world.project.string() +
                                      " spare=" + world.spare_dir().string()}));
  EXPECT_EQ(thread_gate::spare_generation_of(world.state->gates.cold_builds, "p1"), 0u);
}

TEST(AgentAdd, AnEagerCloneThatCannotStartStillAnswersTheSavedAgent) {
  CreationWorld world;
  world.write_project();
  // Refuses without running the body, so nothing of the job takes place and only the caller's
  // handling is seen.
  world.seams.start_thread = [](std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("failed to spawn thread"));
  };
  testing_support::LogCapture log;
  auto got = world.add();
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->clone_path);
  // The file must hold the agent in spite of the failed start, because the save comes before the
  // clone is attempted.
  const auto stored = world.read().projects[0].agents;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, got->id);
  EXPECT_EQ(stored[0].clone_path, got->clone_path);
  EXPECT_EQ(log.matching("[vantory] WARN agent_add.eager_clone_failed project_id=p1 agent=" + got->id +
                         " err=failed\\u{20}to\\u{20}spawn\\u{20}thread")
                .size(),
            1u)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(log.matching("[vantory] INFO agent_add agent=" + got->id + " ").size(), 1u);
  // Nothing says a clone is coming: the first launch makes it.
  EXPECT_FALSE(ct_in(world.state->gates.eager_clone_pending, got->id));
  // The record names a clone path, but the job never ran, so no folder is there yet.
  EXPECT_FALSE(ct_present(*got->clone_path));
  EXPECT_TRUE(world.spares->calls().empty());
}

// ---- spare claim and eager clone -----------------------------------------------

// try_claim_spare on another thread while this one holds the project's spare
// guard: its answer if it came within `limit` (the guard is let go after).
std::optional<bool> ct_claim_while_guard_held(CreationWorld& world, const fs::path& target,
                                              std::chrono::milliseconds limit) {
  // Taken before the other thread starts, so the claim is sure to find it held. The claim needs a
  // thread of its own because a thread must not try to lock a plain mutex that it already owns.
  const auto guard = thread_gate::spare_guard_for(world.state->gates, "p1");
  std::unique_lock held(*guard);
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> answer;
  std::thread claim([&] {
    const bool got = agent_creation::try_claim_spare(*world.state, "app", "p1", target);
    std::lock_guard lock(m);
    answer = got;
    cv.notify_all();
  });
  std::optional<bool> in_time;
  {
    std::unique_lock lock(m);
    // The predicate also covers an answer given before the wait begins. The copy is made under the
    // mutex, so an answer that comes after the limit is not returned.
    if (cv.wait_for(lock, limit, [&] { return answer.has_value(); })) in_time = answer;
  }
  // Released before the join: a claim that did wait for the guard could otherwise never finish,
  // and the join would hang.
  held.unlock();
  claim.join();
  return in_time;
}

TEST(SpareClaim, NoSpareOrAnOccupiedCloneFolderLeavesItWhereItWas) {
  CreationWorld world;
  // Placed beside the spare, so the rename stays within one folder.
  const fs::path target = world.spare_dir().parent_path() / "agent-1-abcd1234";

  // No spare: false without waiting for the spare guard.
  EXPECT_EQ(ct_claim_while_guard_held(world, target, std::chrono::seconds(5)), std::optional<bool>(false));

  world.lay_out_spare();
  // The inner folder matters: rename would replace an empty target, and only one with content
  // makes it fail.
  fs::create_directories(target / "work");
  testing_support::LogCapture log;
  EXPECT_FALSE(agent_creation::try_claim_spare(*world.state, "app", "p1", target));
  EXPECT_EQ(log.matching("[vantory] WARN spare claim rename failed: Directory not empty").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(agents::clone::has_git_dir(world.spare_dir()));
  EXPECT_FALSE(agents::clone::has_git_dir(target));

  // With the target cleared the same spare can be claimed, so the failed attempt did it no harm.
  fs::remove_all(target);
  EXPECT_TRUE(agent_creation::try_claim_spare(*world.state, "app", "p1", target));
  EXPECT_TRUE(agents::clone::has_git_dir(target));
  EXPECT_FALSE(ct_present(world.spare_dir()));
}

TEST(SpareClaim, ABusySpareGuardIsNotWaitedFor) {
  CreationWorld world;
  world.lay_out_spare();
  const fs::path target = world.spare_dir().parent_path() / "agent-1-abcd1234";
  testing_support::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  // An empty answer would mean that the claim was still waiting after a second. It differs from
  // false, so waiting and refusing are told apart.
  ASSERT_EQ(ct_claim_while_guard_held(world, target, std::chrono::seconds(1)), std::optional<bool>(false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(log.matching("[vantory] INFO spare_claim_skipped project=p1 reason=guardBusy").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(agents::clone::has_git_dir(world.spare_dir()));
  // A skipped claim must not have created anything at the target either.
  EXPECT_FALSE(ct_present(target));

  // Once the guard is free the spare is there to claim.
  EXPECT_TRUE(agent_creation::try_claim_spare(*world.state, "app", "p1", target));
  EXPECT_TRUE(agents::clone::has_git_dir(target));
}

TEST(EagerClone, AnAgentRemovedBeforeTheJobRunsGetsNoCloneButTheSpareIsStillBuilt) {
  CreationWorld world;
  // The folder is passed straight to spawn_eager_clone, so no saved agent or spare claim takes
  // part in this test.
  const fs::path clone = world.spare_dir().parent_path() / "agent-1-a1";
  testing_support::LogCapture log;
  {
    // The job waits for the clone guard; the removal takes the mark meanwhile.
    const auto guard = thread_gate::clone_guard_for(world.state->gates, "a1");
    // Held until the end of the block, so the job cannot get past the clone guard before the mark
    // is gone.
    std::lock_guard held(*guard);
    auto started = agent_creation::spawn_eager_clone(*world.state, "p1", "app", "a1", world.project, clone, {},
                                                     false, false);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(ct_in(world.state->gates.eager_clone_pending, "a1"));
    // Stands for the removal of the agent. The true answer shows that the mark was still there, so
    // the job had not taken it yet.
    EXPECT_TRUE(thread_gate::take_pending_spare_reset(world.state->gates.eager_clone_pending, "a1"));
  }
  // The spare build is asked for even when the clone is given up, so it serves as the end signal
  // here too.
  ASSERT_TRUE(world.spares->wait_for(1));
  EXPECT_EQ(log.matching("[vantory] INFO eager_clone_aborted agent=a1 reason=removed-before-publish").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.matching("eager_clone_provisioned").empty());
  // Giving up must leave no folder behind at the path the agent would have had.
  EXPECT_FALSE(ct_present(clone));
  EXPECT_EQ(world.spares->calls(),
            (std::vector<std::string>{"build managed=no project=p1 folder=" + world.project.string() +
                                      " spare=" + world.spare_dir().string()}));
}

}  // namespace
}  // namespace agent_creation_test
