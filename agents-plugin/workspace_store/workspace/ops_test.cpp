// Record operations: the permission decay, path and title checks, task
// updates, removal targets and the promotion target check, as tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/clones/paths/relative_paths/fold.hpp"
#include "agents-plugin/clones/paths/clone_names/scratch_name.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace workspace_ops_test {

namespace {

namespace fs = std::filesystem;

// The decay rule, as the harnesses give it for these rows: Claude Code's
// bypass mode (also an unknown kind's) becomes "auto", every other listed mode
// stays, "plan" and an unknown mode are not listed.
std::optional<std::string> ops_mode_after_restart(workspace::AgentKind kind, std::string_view mode) {
  using K = workspace::AgentKind;
  // An unknown kind shares these rows, so its bypass mode is lowered as well rather than left
  // standing as unlisted.
  if (kind == K::claude || kind == K::unknown) {
    if (mode == "bypassPermissions") return std::string("auto");
    if (mode == "acceptEdits" || mode == "auto" || mode == "default") return std::string(mode);
    return std::nullopt;
  }
  if (kind == K::codex && (mode == "fullAccess" || mode == "ask")) return std::string(mode);
  if (kind == K::muse && mode == "unrestricted") return std::string(mode);
  return std::nullopt;
}

// Runs the decay several times on one workspace, so each step depends on the modes and sets the
// earlier ones left behind.
TEST(PermissionDecay, ModesThatDoNotSurviveARestartDecayOnce) {
  const workspace::ModeAfterRestart rule = ops_mode_after_restart;
  struct Row {
    workspace::AgentKind kind;
    const char* mode;
    const char* after;
  };
  const Row rows[] = {
      {workspace::AgentKind::claude, "bypassPermissions", "auto"},
      {workspace::AgentKind::claude, "acceptEdits", "acceptEdits"},
      {workspace::AgentKind::claude, "plan", "plan"},           // not a row: left alone
      {workspace::AgentKind::claude, "somethingNew", "somethingNew"},
      {workspace::AgentKind::unknown, "bypassPermissions", "auto"},
      {workspace::AgentKind::codex, "fullAccess", "fullAccess"},
      {workspace::AgentKind::codex, "ask", "ask"},
      {workspace::AgentKind::muse, "unrestricted", "unrestricted"},
  };
  workspace::Workspace ws;
  ws.projects.emplace_back();
  int i = 0;
  for (const auto& row : rows) {
    // The reference is used only within this pass, since the next emplace_back may move the
    // agents.
    auto& a = ws.projects[0].agents.emplace_back();
    a.id = "a" + std::to_string(i++);
    a.kind = row.kind;
    a.permission_mode = row.mode;
  }
  EXPECT_EQ(workspace::decay_permission_modes(ws, {}), 0u) << "no rule, no change";
  // Two rows change, the bypass mode of the first and the fifth agent. Modes that map to
  // themselves and modes the rule does not list are not counted.
  EXPECT_EQ(workspace::decay_permission_modes(ws, rule), 2u);
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    EXPECT_EQ(ws.projects[0].agents[k].permission_mode, rows[k].after) << k;
  }
  // Ids follow the row index, so rows 0 and 4 appear as "a0" and "a4".
  EXPECT_EQ(ws.permission_decay.decayed, (std::set<std::string, std::less<>>{"a0", "a4"}));
  // Both changed agents now hold "auto", which the rule maps to itself, so a second run finds
  // nothing to do.
  EXPECT_EQ(workspace::decay_permission_modes(ws, rule), 0u) << "once per load";

  // An agent whose mode the user set in this run keeps it.
  ws.projects[0].agents[0].permission_mode = "bypassPermissions";
  // The exemption is looked up before the rule is asked, so the mode that decayed in the first run
  // now stays. The id is still in the decayed set from then, which does not matter to the
  // exemption.
  ws.permission_decay.exempt.insert("a0");
  EXPECT_EQ(workspace::decay_permission_modes(ws, rule), 0u);
  EXPECT_EQ(ws.projects[0].agents[0].permission_mode, "bypassPermissions");
}

TEST(RecordChecks, PathAndTitle) {
  testing_support::TempDir dir;
  // The stream is a temporary, so the file is written and closed by the end of this statement.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(workspace::validate_path(dir.path().string()), std::nullopt);
  EXPECT_EQ(workspace::validate_path((dir.path() / "file").string()), "project path is not a directory");
  EXPECT_EQ(workspace::validate_path((dir.path() / "none").string()), "project path does not exist");
  // The byte FF cannot occur in UTF-8, and the encoding is checked before the file system, so this
  // message wins over "does not exist".
  EXPECT_EQ(workspace::validate_path("/tmp/\xff"), "project path is not valid UTF-8");

  struct Row {
    std::string title;
    std::optional<std::string> ok;
    const char* error;
  };
  // Two bytes for the last letter tell a count of scalar values from a count of bytes. With a
  // space on both sides the title has 122 values and still passes, because the limit applies after
  // trimming; one more letter makes 121 and fails.
  const std::string e120 = std::string(119, 'a') + "\xC3\xA9";  // 120 scalar values, 121 bytes
  const Row rows[] = {
      {"  Fix it \n", "Fix it", ""},
      {"   ", std::nullopt, "task title cannot be empty"},
      {"\xE3\x80\x80\xC2\xA0", std::nullopt, "task title cannot be empty"},  // ideographic space, no-break space
      {" " + e120 + " ", e120, ""},
      {e120 + "b", std::nullopt, "task title is too long"},
  };
  for (const auto& row : rows) {
    auto got = workspace::validate_task_title(row.title);
    // The filled `ok` decides which outcome a row expects. The ASSERT forms stop the test before
    // the value or error of the wrong kind is read.
    if (row.ok) {
      ASSERT_TRUE(got) << row.title;
      EXPECT_EQ(*got, *row.ok);
    } else {
      ASSERT_FALSE(got) << row.title;
      EXPECT_EQ(got.error(), row.error);
    }
  }
}

TEST(RecordTasks, UpdateAndRemove) {
  // Only the path differs between these attachments, which is the one field update_task compares.
  auto attach = [](std::vector<std::string> paths) {
    std::vector<workspace::Attachment> out;
    for (auto& p : paths) out.push_back(workspace::Attachment{0, p, {}});
    return out;
  };
  std::vector<workspace::Task> tasks(3);
  tasks[0].id = "t1";
  tasks[0].agent_id = "a";
  tasks[0].attachments = attach({"/x/1", "/x/2", "/x/3"});
  tasks[1].id = "t2";
  tasks[1].agent_id = "b";
  tasks[1].attachments = attach({"/y/1"});
  tasks[2].id = "t1";  // a second task with the same id is never touched
  tasks[2].agent_id = "a";

  struct Row {
    std::vector<std::string> next;
    std::vector<std::string> dropped;
  };
  const Row rows[] = {
      {{"/x/1", "/x/2", "/x/3"}, {}},
      {{"/x/3", "/x/1"}, {"/x/2"}},
      {{"/z"}, {"/x/3", "/x/1"}},  // in the old order
  };
  // The rows build on each other: each update starts from the attachments the row before it left.
  // The third row therefore finds "/x/3", "/x/1" as the old list and must report them in that
  // order.
  for (const auto& row : rows) {
    auto got = workspace::update_task(tasks, "t1", "title", "details", attach(row.next));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dropped_paths, row.dropped);
    EXPECT_EQ(got->task.title, "title");
    // The result carries a copy, so the list itself is checked too.
    EXPECT_EQ(tasks[0].attachments.size(), row.next.size());
  }
  // The second "t1" still has its empty title, as the update stops at the first match.
  EXPECT_TRUE(tasks[2].title.empty());
  EXPECT_FALSE(workspace::update_task(tasks, "none", "", "", {}));

  // Here every task of the agent goes, unlike in the update: both "t1" tasks are removed. The
  // first holds only "/z" after the last row and the other has no attachments, so one path comes
  // back.
  EXPECT_EQ(workspace::remove_agent_tasks(tasks, "a"), std::vector<std::string>{"/z"});
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "t2");
}

TEST(RecordTasks, AttachmentReferencesAndIgnoreGlobs) {
  testing_support::TempDir dir;
  // The folder is made canonical first, so that the expected path matches even when the temporary
  // folder is itself reached through a link.
  const fs::path real = fs::canonical(dir.path()) / "a.png";
  std::ofstream(real) << "x";
  fs::create_symlink(real, dir.path() / "link.png");
  workspace::Workspace ws;
  // One attachment is a link to the real file and the other was never created, so the second must
  // be left out without an error.
  ws.tasks.emplace_back().attachments = {workspace::Attachment{0, (dir.path() / "link.png").string(), {}},
                                         workspace::Attachment{1, (dir.path() / "gone.png").string(), {}}};
  auto& project = ws.projects.emplace_back();
  project.tasks.emplace_back().attachments = {workspace::Attachment{0, real.string(), {}}};
  // The root task names the link and the project's task the file itself; both resolve to one path
  // and the set holds it once.
  EXPECT_EQ(workspace::attachment_references(ws), std::set<std::string>{real.string()});

  project.promote_ignore_globs = {"*.log", "dist/", "*.log"};
  // One call takes out both copies of the glob and leaves the other entry in place. Asking again
  // finds none and says so.
  EXPECT_TRUE(workspace::remove_promote_ignore(project, "*.log"));
  EXPECT_EQ(project.promote_ignore_globs, std::vector<std::string>{"dist/"});
  EXPECT_FALSE(workspace::remove_promote_ignore(project, "*.log"));
}

// Each row first moves a filled project to the new path with a new identity, then again with none,
// to show which fields change and which stay.
TEST(RecordRepoint, NameComesFromTheNewFolder) {
  struct Row {
    std::string path;
    std::string name;
  };
  const Row rows[] = {
      {"/work/code/app-renamed", "app-renamed"},
      {"/work/code/app/", "app"},                       // trailing separators name the folder
      {"/work/code/app/.", "app"},
      {"/", "/"},
      {"relative/dir", "dir"},
      {"/work/code/..", "/work/code/.."},               // no plain last name: the whole path
      {"/work/caf\xc3\xa9", "caf\xc3\xa9"},
      {"/work/bad\xff", "/work/bad\xef\xbf\xbd"},       // invalid bytes: the whole path, replaced
      {"", ""},
  };
  for (const Row& row : rows) {
    workspace::Project project;
    project.id = "p1";
    project.name = "old";
    project.path = "/old/place";
    project.available = false;
    project.agents.emplace_back().id = "a1";
    project.promote_ignore_globs = {"*.log"};
    // The old identity has a root commit and the new one does not, so a merge of the two would
    // leave "r" behind and be noticed.
    workspace::ProjectIdentity old_identity;
    old_identity.ino = 7;
    old_identity.root_commit = "r";
    project.identity = old_identity;

    workspace::ProjectIdentity fresh;
    fresh.ino = 9;
    workspace::repoint_project(project, row.path, fresh);
    EXPECT_EQ(project.name, row.name) << row.path;
    EXPECT_EQ(project.path, row.path);
    EXPECT_TRUE(project.available);
    ASSERT_TRUE(project.identity.has_value());
    EXPECT_EQ(project.identity->ino, 9u);
    EXPECT_EQ(project.identity->root_commit, std::nullopt);  // the old identity is dropped whole
    // Id, agents and ignore globs belong to the project and not to its folder, so they outlive the
    // move.
    EXPECT_EQ(project.id, "p1");
    ASSERT_EQ(project.agents.size(), 1u);
    EXPECT_EQ(project.agents[0].id, "a1");
    EXPECT_EQ(project.promote_ignore_globs, std::vector<std::string>{"*.log"});

    // None must clear the identity set a moment ago rather than keep it.
    workspace::repoint_project(project, row.path, std::nullopt);
    EXPECT_FALSE(project.identity.has_value());
  }
}

TEST(RecordIds, UuidV4IsEightLowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = uuid_v4();
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // Eight digits allow 2^32 values, so even one repeat among 200 draws has a chance of about 1 in
  // 200,000. The bound leaves room for chance and still catches a generator that is stuck.
  EXPECT_GT(seen.size(), 190u);
}

// Given a clone path alone, the facts describe a local agent that is neither preserved nor in
// place. The id is fixed to "a1", so the clone paths in the tests must end in it to count as the
// agent's own.
AgentRemovalFacts ops_facts(std::optional<std::string> clone, std::optional<std::string> host = std::nullopt,
                            std::optional<std::string> root = std::nullopt, bool preserved = false,
                            bool in_place = false) {
  AgentRemovalFacts f;
  f.agent_id = "a1";
  f.clone_path = std::move(clone);
  f.host_id = std::move(host);
  f.remote_base_root = std::move(root);
  f.preserved = preserved;
  f.in_place = in_place;
  return f;
}

TEST(RecordTargets, CloneRemoval) {
  // The local cases expect the projects folder below HOME, so HOME is set to "/h" to make their
  // paths fixed text.
  testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", "/h");
  auto local = clone_removal_target(ops_facts("/h/.vantory/projects/p/lead-a1"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->host, "local");
  EXPECT_EQ(local->roots, (std::vector<cleanup::Root>{{"/h/.vantory/projects/p/lead-a1", false}}));
  // Both prefixes end in a dash after the folder name, which keeps leftovers of a longer name such
  // as "lead-a10" from matching.
  EXPECT_EQ(local->siblings, (std::vector<cleanup::Siblings>{{"/h/.vantory/projects/p", ".trash-lead-a1-"},
                                                             {"/h/.vantory/projects/p", ".building-lead-a1-"}}));
  // Preserved, in place and no clone path: these three return before any path is judged, so they
  // yield neither a target nor a reason.
  EXPECT_FALSE(clone_removal_target(ops_facts("/c", std::nullopt, std::nullopt, true)));
  EXPECT_FALSE(clone_removal_target(ops_facts("/c", std::nullopt, std::nullopt, false, true)));
  EXPECT_FALSE(clone_removal_target(ops_facts(std::nullopt)));
  // A local path not strictly inside the projects folder is never a target:
  // a hand-edited record naming the project folder, the projects folder
  // itself, a way out through "..", a relative path.
  for (const char* outside : {"/h/src/p1", "/h/.vantory/projects", "/h/.vantory/projects/p/../../../src",
                              "/h/.vantory", "relative/a1"}) {
    EXPECT_FALSE(clone_removal_target(ops_facts(outside))) << outside;
    EXPECT_EQ(clone_kept_reason(ops_facts(outside)), kCloneOutsideProjectsFolder) << outside;
  }
  // Inside it, only the agent's own clone folder: a record naming the
  // project's whole clone folder, its spare or a sibling's clone keeps it.
  for (const char* other : {"/h/.vantory/projects/p", "/h/.vantory/projects/p/.spare-p", "/h/.vantory/projects/p/lead-a2",
                            "/h/.vantory/projects/p/lead-a1/src"}) {
    EXPECT_FALSE(clone_removal_target(ops_facts(other))) << other;
    EXPECT_EQ(clone_kept_reason(ops_facts(other)), kCloneNotAgentClone) << other;
  }
  // The path that gave a target above must give no reason, as the two functions have to agree.
  EXPECT_FALSE(clone_kept_reason(ops_facts("/h/.vantory/projects/p/lead-a1")));
  // The path would fit, but without the host's base root it cannot be checked, so there is no
  // target.
  EXPECT_FALSE(clone_removal_target(ops_facts("/r/clones/p/a1", "h"))) << "no base root known";
  // The base root is given as "/r/" here and as "/r" below; the trailing slash makes no
  // difference.
  auto remote = clone_removal_target(ops_facts("/r/clones/p/a1", "h", "/r/"));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->host, "h");
  EXPECT_EQ(remote->roots,
            (std::vector<cleanup::Root>{{"/r/clones/p/a1", false}, {"/r/clones/p/a1.building", false}}));
  // In turn: the project's whole folder, with one name too few; its spare; another agent's clone;
  // and a folder inside the clone, with one name too many.
  for (const char* other : {"/r/clones/p", "/r/clones/p/.spare", "/r/clones/p/a2", "/r/clones/p/a1/src"}) {
    EXPECT_FALSE(clone_removal_target(ops_facts(other, "h", "/r"))) << other;
    EXPECT_EQ(clone_kept_reason(ops_facts(other, "h", "/r")), kCloneNotAgentClone) << other;
  }
  // Asks the plan directly, since it has its own test of the place. The clones folder itself is
  // not inside itself, and "/r/clonesx/a" shares the leading text "/r/clones" but not the folder.
  for (const char* outside : {"/r/clones", "/r/clones/", "/r/clones/../etc", "/r/other/a", "/r/clonesx/a"}) {
    EXPECT_FALSE(remote_clone_removal_plan("h", outside, "/r")) << outside;
  }
}

// A removed clone's footprint covers the leftovers the clone code leaves
// beside it, and no other folder's.
TEST(RecordTargets, CloneFootprintListsItsLeftovers) {
  testing_support::TempDir dir;
  const fs::path parent = dir.path() / "projects" / "p";
  const fs::path clone = parent / "a1";
  fs::create_directories(clone);
  namespace cl = agents::clone;
  // The names differ in their numbers as well as in the prefix, so the footprint has to cover
  // leftovers whatever process id or counter they carry.
  const std::vector<std::string> own = {cl::scratch_name(cl::kTrashPrefix, "a1", ::getpid(), 0),
                                        cl::scratch_name(cl::kTrashPrefix, "a1", 99999, 4),
                                        cl::scratch_name(cl::kBuildingPrefix, "a1", ::getpid(), 1)};
  // "a10" begins with "a1", so its leftovers would be caught by a prefix that stopped at the bare
  // folder name. The clone "a1" is a root of the footprint, not a sibling, and must not be listed
  // either.
  const std::vector<std::string> others = {"a1", "a10", cl::scratch_name(cl::kTrashPrefix, "a10", 1, 0),
                                           cl::scratch_name(cl::kBuildingPrefix, "b1", 1, 0), ".spare-abc"};
  for (const auto& name : own) fs::create_directories(parent / name);
  for (const auto& name : others) fs::create_directories(parent / name);

  const cleanup::Footprint fp = local_target_key(clone.string());
  std::vector<std::string> listed;
  // Applies the siblings to the real folder: every entry of `dir` whose name starts with `prefix`
  // belongs to the footprint.
  for (const auto& siblings : fp.siblings) {
    for (const auto& entry : fs::directory_iterator(siblings.dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(siblings.prefix)) listed.push_back(name);
    }
  }
  // A directory is read in no particular order, so both lists are sorted before they are compared.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want = own;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  // Each listed name starts with one of the two prefixes, so parsing tries the trash prefix and
  // then the building one. Either way the folder read back must be the clone's own.
  for (const auto& name : listed) {
    const auto folder = cl::parse_scratch_name(name, cl::kTrashPrefix).has_value()
                            ? cl::parse_scratch_name(name, cl::kTrashPrefix)
                            : cl::parse_scratch_name(name, cl::kBuildingPrefix);
    EXPECT_EQ(folder, "a1") << name;
  }
}

// The outside root lies within the inside root, as a ".git" folder does in a clone, so a
// destination can pass the first test and still fail the second.
TEST(RecordTargets, PromoteTargetCheckResolvesLinks) {
  testing_support::TempDir dir;
  // The check compares against a resolved destination, so the roots are resolved as well;
  // otherwise a linked temporary folder would make every row fail.
  const fs::path inside = fs::canonical(dir.path()) / "clone";
  const fs::path git = inside / ".git";
  const fs::path elsewhere = fs::canonical(dir.path()) / "elsewhere";
  fs::create_directories(git);
  fs::create_directories(elsewhere);
  std::ofstream(inside / "file") << "x";
  std::ofstream(git / "config") << "x";
  // Both links lie in the clone by their own path, and only their targets are forbidden. Without
  // resolving them the check would accept both.
  fs::create_symlink(git / "config", inside / "to-git");
  fs::create_symlink(elsewhere, inside / "to-elsewhere");
  const std::string in = inside.string();
  const std::string out = git.string();
  struct Row {
    fs::path destination;
    std::optional<std::string> refusal;
  };
  const Row rows[] = {
      {inside, std::nullopt},
      {inside / "file", std::nullopt},
      {inside / "to-git", "unsafeRelpath"},        // a link into the outside root
      {inside / "to-elsewhere", "unsafeRelpath"},  // a link out of the inside root
      {git / "config", "unsafeRelpath"},
      {inside / "missing", "ioError"},
  };
  // The inside root itself is accepted, not just what lies below it. The missing file is an
  // "ioError", as a path that does not exist cannot be resolved.
  for (const auto& row : rows) {
    EXPECT_EQ(promote_target_check(in, out, row.destination), row.refusal) << row.destination;
  }
  // The comparison folds case and hidden characters of both sides.
  std::string shouting = agents::clone::fold_path_component(in);
  // Puts a zero width space after the first character of the already folded root. The check still
  // has to match, so it must fold the root it is given again.
  shouting.insert(1, "\u200B");
  EXPECT_EQ(promote_target_check(shouting, out, inside / "file"), std::nullopt);
  // Shows the fold itself: letters go to upper case, also beyond ASCII, and the joiner and the
  // direction mark disappear.
  EXPECT_EQ(agents::clone::fold_path_component("a\u200Db\u202Ec\xC3\xA9"), "ABC\xC3\x89");
}

TEST(RecordTimes, ElapsedMsText) {
  // One reading of the clock serves all rows, so the differences are exact and do not depend on
  // how fast the test runs.
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(elapsed_ms_text(std::nullopt, t), "-");
  EXPECT_EQ(elapsed_ms_text(t, std::nullopt), "-");
  // 2.5 milliseconds are cut to 2, not rounded to 3.
  EXPECT_EQ(elapsed_ms_text(t, t + std::chrono::microseconds(2500)), "2");
  // A moment before the start gives "0" rather than a negative number, and stays distinct from the
  // "-" of an absent time.
  EXPECT_EQ(elapsed_ms_text(t + std::chrono::seconds(1), t), "0");
}

}  // namespace

}  // namespace workspace_ops_test
