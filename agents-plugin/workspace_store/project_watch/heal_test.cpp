// Projects following their folders on real folders and real git: the heal's
// cases as one table, the persisting through the file store (stale records,
// identities only, a refused save) and the live reconcile's lines and events.
#include "agents-plugin/workspace_store/project_watch/heal.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"

namespace heal_test {

namespace {

namespace fs = std::filesystem;
using project_watch::ProjectRepoint;
using workspace::ProjectIdentity;

// Makes a repository with one commit, so the folder has a root commit to read. ASSERT_EQ returns
// from this helper alone: after a failed command the caller runs on with a folder that may have no
// commit.
void git_repo(const fs::path& dir) {
  fs::create_directories(dir);
  // The author is given on the command line because a test may run in a HOME without git settings.
  // The path stands between single quotes, so it may hold spaces but no single quote.
  const std::string line = "cd '" + dir.string() +
                           "' && git init -q . && echo x > f && git add f && "
                           "git -c user.name=t -c user.email=t@example.com commit -q -m f >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0);
}

// The identity the application stored when the project was added.
ProjectIdentity stored_identity(const fs::path& dir) {
  // Reads the folder as it is now, so a test must call this before it renames or removes the
  // folder. The failure is an EXPECT because ASSERT cannot return from a function that gives a
  // value.
  auto id = project_identity::capture_stat(dir);
  EXPECT_TRUE(id.has_value()) << dir;
  if (!id) return {};
  // The root commit is added in a second step and stays empty for a folder without git; that is
  // what later makes a heal report evidence=inode-only.
  id->root_commit = project_identity::root_commit(dir);
  return *id;
}

// Builds a project as the store would hold it, without looking at the disk, so `path` may name a
// folder that does not exist.
workspace::Project project(std::string id, const fs::path& path, std::optional<ProjectIdentity> identity,
                           bool available = true, int agents = 1) {
  workspace::Project p;
  p.id = id;
  // The name is the last path component, which lets the tests see that a repointed project takes
  // the new folder's name as well.
  p.name = path.filename().string();
  p.path = path.string();
  p.available = available;
  p.identity = std::move(identity);
  // Agents are numbered after the project: id "p1" with two agents gives "p1-a0" and "p1-a1".
  for (int i = 0; i < agents; ++i) p.agents.emplace_back().id = id + "-a" + std::to_string(i);
  return p;
}

// The heal's lines, from the level on.
std::vector<std::string> heal_lines(const testing_support::LogCapture& log) {
  std::vector<std::string> out;
  // The pattern covers both project.healed and project.heal_missed. Cutting after the first space
  // drops the leading field, so the expected lines begin with the level, as in "INFO
  // project.healed ...".
  for (const std::string& line : log.matching(" project.heal")) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

// Each case runs in a temporary folder of its own: setup builds the state before the heal, then
// the projects, the records and the log lines are compared. Expected paths are relative because
// the temporary folder's name is not known beforehand.
TEST(ProjectHeal, FoldersOnDiskDecideEveryCase) {
  struct Expect {
    std::string id;
    bool available;
    std::string path;  // relative to the case's folder
    std::string name;
  };
  struct Case {
    const char* what;
    // Makes the folders and gives the projects as stored before the change.
    std::function<std::vector<workspace::Project>(const fs::path&)> setup;
    // One entry for each project, in the order setup returned them, since the two lists are
    // compared by index.
    std::vector<Expect> after;
    std::vector<std::string> records;  // "id old->new", relative paths
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a git folder renamed in its parent is followed, its root commit confirming",
       [](const fs::path& r) {
         git_repo(r / "app");
         // The identity is taken before the rename, while the old path still leads to the folder.
         // Two agents make the logged agents=2 differ from the default of one.
         auto p = project("p1", r / "app", stored_identity(r / "app"), true, 2);
         fs::rename(r / "app", r / "app-renamed");
         return std::vector{p};
       },
       {{"p1", true, "app-renamed", "app-renamed"}},
       {"p1 app->app-renamed"},
       {"INFO project.healed project_id=p1 evidence=inode+root-commit agents=2"}},
      {"a plain folder renamed is followed by its inode alone",
       [](const fs::path& r) {
         // Without git there is no root commit to compare, so device and inode have to be enough.
         fs::create_directories(r / "notes");
         auto p = project("p1", r / "notes", stored_identity(r / "notes"));
         fs::rename(r / "notes", r / "notes-2024");
         return std::vector{p};
       },
       {{"p1", true, "notes-2024", "notes-2024"}},
       {"p1 notes->notes-2024"},
       {"INFO project.healed project_id=p1 evidence=inode-only agents=1"}},
      {"a git folder whose stored identity lacks the root commit heals on the inode alone",
       [](const fs::path& r) {
         git_repo(r / "app");
         auto id = stored_identity(r / "app");
         // With no stored root commit there is nothing to hold against the repository's own, so
         // the evidence drops to inode-only although git is there.
         id.root_commit.reset();
         auto p = project("p1", r / "app", id);
         // The names differ in case only, so this needs a file system that tells them apart.
         // Elsewhere the stat of the old path would still succeed and no record would arise.
         fs::rename(r / "app", r / "App");
         return std::vector{p};
       },
       {{"p1", true, "App", "App"}},
       {"p1 app->App"},
       {"INFO project.healed project_id=p1 evidence=inode-only agents=1"}},
      {"a folder moved to another parent is not searched for",
       [](const fs::path& r) {
         // The search covers only the old parent, here a/, which is empty after the move. The
         // project keeps its old path and is marked unavailable.
         git_repo(r / "a" / "app");
         fs::create_directories(r / "b");
         auto p = project("p1", r / "a" / "app", stored_identity(r / "a" / "app"));
         fs::rename(r / "a" / "app", r / "b" / "app");
         return std::vector{p};
       },
       {{"p1", false, "a/app", "app"}},
       {},
       {"INFO project.heal_missed project_id=p1 reason=no-candidate"}},
      {"two missing projects naming one sibling: the first in order takes it",
       [](const fs::path& r) {
         // Both projects carry the identity of the one folder, and neither old-1 nor old-2 exists.
         // Healing p1 claims app-new, so the search for p2 leaves it out and finds nothing.
         git_repo(r / "app");
         const auto id = stored_identity(r / "app");
         fs::rename(r / "app", r / "app-new");
         return std::vector{project("p1", r / "old-1", id), project("p2", r / "old-2", id)};
       },
       {{"p1", true, "app-new", "app-new"}, {"p2", false, "old-2", "old-2"}},
       {"p1 old-1->app-new"},
       {"INFO project.healed project_id=p1 evidence=inode+root-commit agents=1",
        "INFO project.heal_missed project_id=p2 reason=no-candidate"}},
      {"a copy with a new inode is not taken",
       [](const fs::path& r) {
         git_repo(r / "app");
         auto p = project("p1", r / "app", stored_identity(r / "app"));
         // The copy is made while the original still exists, so the two cannot share an inode;
         // after a removal the number could be reused. The copied history has the same root
         // commit, which shows that the commit alone does not win a match.
         const std::string cp = "cp -a '" + (r / "app").string() + "' '" + (r / "app-copy").string() + "'";
         EXPECT_EQ(std::system(cp.c_str()), 0);
         fs::remove_all(r / "app");
         return std::vector{p};
       },
       {{"p1", false, "app", "app"}},
       {},
       {"INFO project.heal_missed project_id=p1 reason=no-candidate"}},
      {"a project without identity gets one from its folder, without a line",
       [](const fs::path& r) {
         // The flag is stored as false to show that it is set from the folder. The captured
         // identity gives a record whose old and new path are equal.
         fs::create_directories(r / "plain");
         return std::vector{project("p1", r / "plain", std::nullopt, false)};
       },
       {{"p1", true, "plain", "plain"}},
       {"p1 plain->plain"},
       {}},
      {"a project without identity and without folder is only unavailable",
       [](const fs::path& r) { return std::vector{project("p1", r / "gone", std::nullopt)}; },
       {{"p1", false, "gone", "gone"}},
       {},
       {}},
      {"a folder that came back is available again",
       [](const fs::path& r) {
         // Identity and folder are both present, so only the flag changes; a changed flag makes no
         // record.
         fs::create_directories(r / "back");
         return std::vector{project("p1", r / "back", stored_identity(r / "back"), false)};
       },
       {{"p1", true, "back", "back"}},
       {},
       {}},
      {"a folder another project holds is never given to a missing one",
       [](const fs::path& r) {
         // The missing project comes first on purpose: existing folders are claimed before the
         // first search, so p2 keeps its folder though it stands later in the list.
         git_repo(r / "app");
         const auto id = stored_identity(r / "app");
         return std::vector{project("p1", r / "old", id), project("p2", r / "app", id)};
       },
       {{"p1", false, "old", "old"}, {"p2", true, "app", "app"}},
       {},
       {"INFO project.heal_missed project_id=p1 reason=no-candidate"}},
      {"nor when the holder reaches it through a linked parent",
       [](const fs::path& r) {
         // The claimed path is link/app, but the listing beside code/old names the folder
         // code/app, so the path check lets it through. Its device and inode match p2's folder, so
         // it is refused and the repeated search finds nothing else.
         git_repo(r / "code" / "app");
         fs::create_directory_symlink(r / "code", r / "link");
         const auto id = stored_identity(r / "code" / "app");
         return std::vector{project("p1", r / "code" / "old", id), project("p2", r / "link" / "app", id)};
       },
       {{"p1", false, "code/old", "old"}, {"p2", true, "link/app", "app"}},
       {},
       {"INFO project.heal_missed project_id=p1 reason=no-candidate"}},
      {"two projects and an unrelated sibling: only the moved one follows",
       [](const fs::path& r) {
         // Both repositories have the same content, author and message, so commits made within one
         // second even share their hash. The inode is what tells the folders apart.
         git_repo(r / "one");
         git_repo(r / "two");
         fs::create_directories(r / "sibling");
         auto p1 = project("p1", r / "one", stored_identity(r / "one"));
         auto p2 = project("p2", r / "two", stored_identity(r / "two"));
         fs::rename(r / "two", r / "two-renamed");
         return std::vector{p1, p2};
       },
       {{"p1", true, "one", "one"}, {"p2", true, "two-renamed", "two-renamed"}},
       {"p2 two->two-renamed"},
       {"INFO project.healed project_id=p2 evidence=inode+root-commit agents=1"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir{"vantory-heal"};
    // Links in the temporary path are resolved once here, because the comparisons below work on
    // path text.
    const fs::path root = fs::canonical(dir.path());
    std::vector<workspace::Project> projects = c.setup(root);
    testing_support::LogCapture log;
    // Changes `projects` in place, so the checks below look at both the returned records and the
    // altered list.
    const std::vector<ProjectRepoint> records = project_watch::heal_projects(projects);

    std::vector<std::string> got;
    for (const ProjectRepoint& r : records) {
      // lexically_relative works on the text alone, which matters because the old path may be
      // gone. A move from <root>/app to <root>/app-renamed becomes "p1 app->app-renamed".
      got.push_back(r.project_id + " " + fs::path(r.old_path).lexically_relative(root).string() + "->" +
                    fs::path(r.new_path).lexically_relative(root).string());
      // The record's identity is the folder's at its new place.
      const auto now = project_identity::capture_stat(r.new_path);
      // A failed ASSERT ends the whole test, so the cases after this one do not run.
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(r.identity.ino, now->ino);
      EXPECT_TRUE(r.identity.dev == now->dev);
    }
    EXPECT_EQ(got, c.records);
    EXPECT_EQ(heal_lines(log), c.lines);

    // Must hold before the loop below indexes `after` by project position.
    ASSERT_EQ(projects.size(), c.after.size());
    for (std::size_t i = 0; i < projects.size(); ++i) {
      const workspace::Project& p = projects[i];
      EXPECT_EQ(p.id, c.after[i].id);
      EXPECT_EQ(p.available, c.after[i].available) << p.id;
      EXPECT_EQ(p.path, (root / c.after[i].path).string()) << p.id;
      EXPECT_EQ(p.name, c.after[i].name) << p.id;
      // A project found on disk has an identity afterwards, whether stored, captured or taken from
      // the moved folder. A missing one may have none, as in the case of the folder "gone".
      if (p.available) {
        ASSERT_TRUE(p.identity.has_value()) << p.id;
      }
    }
  }
}

// The found folder's identity goes into both the record and the project, root commit included,
// while the project's agents are left alone.
TEST(ProjectHeal, AHealedRecordCarriesTheFoldersRootCommit) {
  testing_support::TempDir dir{"vantory-heal"};
  const fs::path root = fs::canonical(dir.path());
  git_repo(root / "app");
  auto id = stored_identity(root / "app");
  // Without this check two empty root commits would compare equal below and the test would prove
  // nothing.
  ASSERT_TRUE(id.root_commit.has_value());
  std::vector<workspace::Project> projects{project("p1", root / "app", id)};
  projects[0].agents[0].label = "keeps its agents";
  fs::rename(root / "app", root / "moved");
  const auto records = project_watch::heal_projects(projects);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].identity.root_commit, id.root_commit);
  ASSERT_TRUE(projects[0].identity.has_value());
  EXPECT_EQ(projects[0].identity->root_commit, id.root_commit);
  EXPECT_EQ(projects[0].agents[0].label, "keeps its agents");
}

// An emitter that records, or refuses every event.
class TestEmitter final : public workspace_lock::Emitter {
 public:
  explicit TestEmitter(bool refuse = false) : refuse_(refuse) {}
  // A refused event is not recorded. A payload would follow the name after a space, so a bare
  // "agents:workspace-changed" also shows that none was sent.
  std::expected<void, std::string> emit(std::string_view event, std::optional<std::string> payload) override {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::unexpected(std::string("window gone"));
    events_.push_back(std::string(event) + (payload ? " " + *payload : ""));
    return {};
  }
  // Hands over the events and empties the list, so each check sees only what was sent since the
  // one before.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;  // a leaf
  bool refuse_;
  std::vector<std::string> events_;
};

// The application in a HOME of its own with the file backend.
struct StoreFixture {
  // Declared first, so HOME is replaced before the members below are built and restored after they
  // are gone.
  testing_support::OwnHome home;
  // With this variable unset the configuration falls back to .config under HOME, where
  // agents_json() looks.
  testing_support::EnvGuard xdg{testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  store::AppState state;
  workspace_lock::LastSeen last_seen;
  std::shared_ptr<store::SystemApp> app;
  // canonical() needs an existing path, so it is applied to the home folder; "code" is appended
  // afterwards and created in the constructor.
  fs::path root = fs::canonical(home.path()) / "code";

  // The state and the application are given addresses of this fixture's members, so a fixture has
  // to stay where it was built.
  StoreFixture() {
    state.last_seen = &last_seen;
    app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);
    fs::create_directories(root);
  }
  // Goes through the same guard and save as the application, so the file and the live workspace
  // start out equal. The guard ends with the function, which leaves the store free for the call
  // under test.
  void seed(std::vector<workspace::Project> projects) {
    auto guard = store::lock_for_write(state, *app);
    ASSERT_TRUE(guard.has_value());
    guard->workspace().projects = std::move(projects);
    ASSERT_TRUE(store::save(*guard).has_value());
  }
  fs::path agents_json() const { return home.path() / ".config/vantory/apps/agents/agents.json"; }
  std::string file_text() const { return testing_support::slurp(agents_json()); }
  // Reads the file afresh instead of the live copy. Undecodable text fails the test and gives an
  // empty workspace, so the caller still has something to inspect.
  workspace::Workspace on_disk() const {
    auto ws = workspace_codec::decode(file_text());
    EXPECT_TRUE(ws.has_value());
    return ws ? *ws : workspace::Workspace{};
  }
  // The pointer leads into `ws`, so the caller must keep that workspace in a variable while it
  // uses the result.
  const workspace::Project* find(const workspace::Workspace& ws, std::string_view id) const {
    for (const auto& p : ws.projects)
      if (p.id == id) return &p;
    return nullptr;
  }
  // Returns a copy and holds the lock only while copying, so a heal on the result runs without a
  // store lock.
  std::vector<workspace::Project> live() { return state.workspace.lock()->projects; }
};

TEST(ProjectRepoints, ApplyOnlyToProjectsStillWhereTheHealSawThem) {
  StoreFixture f;
  git_repo(f.root / "moved");
  git_repo(f.root / "stale");
  fs::create_directories(f.root / "plain");
  fs::create_directories(f.root / "removed");
  fs::create_directories(f.root / "elsewhere");
  // Four fates for a record: a rename and a captured identity that still apply, a rename overtaken
  // by a newer path, and an identity whose project is deleted.
  f.seed({project("moved", f.root / "moved", stored_identity(f.root / "moved")),
          project("plain", f.root / "plain", std::nullopt),
          project("stale", f.root / "stale", stored_identity(f.root / "stale")),
          project("removed", f.root / "removed", std::nullopt)});
  fs::rename(f.root / "moved", f.root / "moved-2");
  fs::rename(f.root / "stale", f.root / "stale-2");

  // Healing a copy leaves the live workspace on the old paths, just as if the records were still
  // waiting to be written.
  std::vector<workspace::Project> copy = f.live();
  const auto records = project_watch::heal_projects(copy);
  // Two records come from the renames and two from captured identities.
  ASSERT_EQ(records.size(), 4u);

  // Another writer, meanwhile: one project removed, one pointed elsewhere.
  {
    // The block ends the guard before persist_project_repoints takes its own.
    auto guard = store::lock_for_write(f.state, *f.app);
    ASSERT_TRUE(guard.has_value());
    auto& projects = guard->workspace().projects;
    std::erase_if(projects, [](const workspace::Project& p) { return p.id == "removed"; });
    // The id still matches, but the record's old path is now wrong, and both must agree for a
    // record to apply.
    for (auto& p : projects)
      if (p.id == "stale") p.path = (f.root / "elsewhere").string();
    ASSERT_TRUE(store::save(*guard).has_value());
  }

  testing_support::LogCapture log;
  project_watch::persist_project_repoints(*f.app, f.state, records);
  // Only "moved" and "plain" count; dropped records get no line of their own.
  EXPECT_EQ(log.matching("INFO project.reconcile persisted=2").size(), 1u) << testing::PrintToString(log.lines());

  const workspace::Workspace disk = f.on_disk();
  const auto* moved = f.find(disk, "moved");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->path, (f.root / "moved-2").string());
  EXPECT_EQ(moved->name, "moved-2");
  EXPECT_TRUE(moved->available);
  const auto* plain = f.find(disk, "plain");
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(plain->identity.has_value());
  // The path did not change, so the new inode is the sign that the identity-only record was
  // written.
  EXPECT_EQ(plain->identity->ino, project_identity::capture_stat(f.root / "plain")->ino);
  EXPECT_EQ(plain->path, (f.root / "plain").string());
  // The newer path wins over the stale record; the removed project stays removed.
  const auto* stale = f.find(disk, "stale");
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(stale->path, (f.root / "elsewhere").string());
  EXPECT_EQ(f.find(disk, "removed"), nullptr);
  // The live copy is the saved one.
  EXPECT_EQ(workspace_codec::encode(*f.state.workspace.lock()), workspace_codec::encode(disk));
}

TEST(ProjectRepoints, NothingAppliedSavesNothing) {
  StoreFixture f;
  fs::create_directories(f.root / "app");
  f.seed({project("p1", f.root / "app", stored_identity(f.root / "app"))});
  const std::string before = f.file_text();
  testing_support::LogCapture log;
  // An empty list returns before the store is locked.
  project_watch::persist_project_repoints(*f.app, f.state, {});
  // The id fits but the old path does not, so nothing applies: availability is refreshed in memory
  // and the save is skipped.
  project_watch::persist_project_repoints(
      *f.app, f.state, {ProjectRepoint{"p1", (f.root / "not-its-path").string(), (f.root / "x").string(), {}}});
  EXPECT_EQ(f.file_text(), before);
  // A save that happened to write the same text would pass the check above, but it would have
  // logged persisted=.
  EXPECT_TRUE(log.matching("project.reconcile").empty());
}

TEST(ProjectRepoints, ARecordFindsItsProjectByPathNotSpelling) {
  StoreFixture f;
  fs::create_directories(f.root / "app");
  fs::create_directories(f.root / "app-2");
  f.seed({project("p1", f.root / "app", std::nullopt)});
  const auto id = project_identity::capture_stat(f.root / "app-2");
  ASSERT_TRUE(id.has_value());
  testing_support::LogCapture log;
  // The record is built by hand: its old path has a doubled and a trailing slash, so it equals the
  // stored one only when compared by component.
  project_watch::persist_project_repoints(
      *f.app, f.state, {ProjectRepoint{"p1", f.root.string() + "//app/", (f.root / "app-2").string(), *id}});
  EXPECT_EQ(log.matching("INFO project.reconcile persisted=1").size(), 1u);
  EXPECT_EQ(f.on_disk().projects.at(0).path, (f.root / "app-2").string());
}

TEST(ProjectRepoints, ARefusedSaveLeavesTheLiveCopyAsTheFile) {
  StoreFixture f;
  git_repo(f.root / "app");
  f.seed({project("p1", f.root / "app", stored_identity(f.root / "app"))});
  const std::string before = f.file_text();
  // A folder name that cannot be written into the workspace file.
  const fs::path bad = f.root / "app\xff";
  fs::rename(f.root / "app", bad);

  std::vector<workspace::Project> copy = f.live();
  const auto records = project_watch::heal_projects(copy);
  // The heal works on the raw name and succeeds; it is the save that refuses it.
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].new_path, bad.string());

  testing_support::LogCapture log;
  project_watch::persist_project_repoints(*f.app, f.state, records);
  EXPECT_EQ(log.matching("WARN project.reconcile save_failed err=").size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.matching("persisted=").empty());
  EXPECT_EQ(f.file_text(), before);
  // The project had already been repointed in memory when the save failed, so path and name show
  // that the earlier list was put back. That list still says available, and the flag turns false
  // because it is set from the folder again after the restore.
  const auto live = f.live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].path, (f.root / "app").string());
  EXPECT_EQ(live[0].name, "app");
  EXPECT_FALSE(live[0].available);  // its folder is gone from that path
}

TEST(ProjectLiveReconcile, ARenameIsPersistedAndAnnouncedOnce) {
  StoreFixture f;
  TestEmitter emitter;
  git_repo(f.root / "app");
  f.seed({project("p1", f.root / "app", stored_identity(f.root / "app"))});
  fs::rename(f.root / "app", f.root / "app-renamed");

  testing_support::LogCapture log;
  project_watch::project_live_reconcile(*f.app, f.state, emitter);
  EXPECT_EQ(emitter.take(), std::vector<std::string>{"agents:workspace-changed"});
  // The flag was true before and the heal sets it to true again, so a followed rename does not
  // count as a change of availability.
  EXPECT_EQ(log.matching("INFO project.live_reconcile healed=true availability_changed=false").size(), 1u);
  EXPECT_EQ(log.matching("INFO project.reconcile persisted=1").size(), 1u);
  EXPECT_EQ(f.on_disk().projects.at(0).path, (f.root / "app-renamed").string());
  EXPECT_EQ(f.live().at(0).path, (f.root / "app-renamed").string());

  // Nothing changed since: no line, no event.
  log.take();
  // The stored path now exists and has an identity, so there is neither a record nor a changed
  // flag and the call returns early.
  project_watch::project_live_reconcile(*f.app, f.state, emitter);
  EXPECT_TRUE(emitter.take().empty());
  EXPECT_TRUE(log.matching("project.").empty()) << testing::PrintToString(log.lines());
}

TEST(ProjectLiveReconcile, AVanishedFolderFlipsAvailabilityInMemoryAndBack) {
  StoreFixture f;
  TestEmitter emitter;
  fs::create_directories(f.root / "app");
  // Lies outside the project's parent, so the search cannot find the folder there, yet in the same
  // home, so a plain rename can move it out and back.
  fs::create_directories(f.home.path() / "away");
  f.seed({project("p1", f.root / "app", stored_identity(f.root / "app"))});
  const std::string saved = f.file_text();

  testing_support::LogCapture log;
  fs::rename(f.root / "app", f.home.path() / "away" / "app");
  project_watch::project_live_reconcile(*f.app, f.state, emitter);
  EXPECT_FALSE(f.live().at(0).available);
  EXPECT_EQ(emitter.take(), std::vector<std::string>{"agents:workspace-changed"});
  EXPECT_EQ(log.matching("INFO project.live_reconcile healed=false availability_changed=true").size(), 1u);
  EXPECT_EQ(f.file_text(), saved);  // availability alone is not saved

  // The flag is already false in the live copy, so the folder still being missing is no change and
  // sends no second event.
  project_watch::project_live_reconcile(*f.app, f.state, emitter);
  EXPECT_TRUE(emitter.take().empty());

  // A rename keeps the inode, so the returning folder still fits the stored identity.
  fs::rename(f.home.path() / "away" / "app", f.root / "app");
  project_watch::project_live_reconcile(*f.app, f.state, emitter);
  EXPECT_TRUE(f.live().at(0).available);
  EXPECT_EQ(emitter.take(), std::vector<std::string>{"agents:workspace-changed"});
  // The log was not emptied in between, so the count covers the vanishing and the return, while
  // the quiet call between them adds nothing.
  EXPECT_EQ(log.matching("INFO project.live_reconcile healed=false availability_changed=true").size(), 2u);
  EXPECT_EQ(f.file_text(), saved);
}

TEST(ProjectLiveReconcile, AnIdentityAloneIsSavedWithoutAnnouncement) {
  StoreFixture f;
  TestEmitter emitter;
  fs::create_directories(f.root / "app");
  f.seed({project("p1", f.root / "app", std::nullopt)});
  testing_support::LogCapture log;
  // The record's paths are equal and the flag stays true, so it is saved and the function returns
  // before its own line and the event.
  project_watch::project_live_reconcile(*f.app, f.state, emitter);
  EXPECT_EQ(log.matching("INFO project.reconcile persisted=1").size(), 1u);
  EXPECT_TRUE(log.matching("project.live_reconcile").empty());
  EXPECT_TRUE(emitter.take().empty());
  const auto disk = f.on_disk();
  ASSERT_TRUE(disk.projects.at(0).identity.has_value());
  EXPECT_EQ(disk.projects.at(0).identity->ino, project_identity::capture_stat(f.root / "app")->ino);
}

TEST(ProjectLiveReconcile, ANewerSchemaOrARefusedEmission) {
  StoreFixture f;
  git_repo(f.root / "app");
  f.seed({project("p1", f.root / "app", stored_identity(f.root / "app"))});
  const std::string saved = f.file_text();
  fs::rename(f.root / "app", f.root / "app-renamed");

  // Read-only for a newer schema: nothing looked at, nothing written or said.
  TestEmitter emitter;
  testing_support::LogCapture log;
  // Being nonzero is what counts: the reconcile returns before it copies the projects or looks at
  // a folder.
  f.state.newer_schema = 3;
  project_watch::project_live_reconcile(*f.app, f.state, emitter);
  EXPECT_TRUE(emitter.take().empty());
  EXPECT_TRUE(log.matching("project.").empty());
  EXPECT_EQ(f.file_text(), saved);
  EXPECT_EQ(f.live().at(0).path, (f.root / "app").string());

  f.state.newer_schema = 0;
  TestEmitter refusing(true);
  // The records are persisted before the event is sent, so a refused event costs only the
  // announcement and the healed path stays in the file.
  project_watch::project_live_reconcile(*f.app, f.state, refusing);
  EXPECT_EQ(log.matching("WARN project.live_reconcile emit_failed err=window\\u{20}gone").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(f.on_disk().projects.at(0).path, (f.root / "app-renamed").string());
}

}  // namespace

}  // namespace heal_test
