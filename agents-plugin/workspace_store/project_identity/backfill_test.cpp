/*
 * Runs the backfill against real git repositories and a store file under the fixture's home, then
 * checks the file, the in-memory workspace and the captured log. The fixture seeds projects
 * through the store's own write guard and reads them back by decoding the file, so the tests see
 * what was really persisted. Threads that the backfill starts are joined before any result is
 * looked at. The refused lock is tested by calling the pass directly on the test's own thread.
 */
#include "agents-plugin/workspace_store/project_identity/backfill.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"

namespace backfill_test {

namespace {

namespace fs = std::filesystem;
using project_identity::ProjectIdentity;
using testing_support::EnvGuard;

// Makes a repository with one commit of one file. The name and address are passed with -c so that
// git needs no configured user. The file name is also the commit message, so repositories made
// with different names get different root commits even within the same second.
void bf_repo(const fs::path& dir, const std::string& file) {
  fs::create_directories(dir);
  const std::string line = "cd '" + dir.string() + "' && git init -q . && echo x > " + file + " && git add " + file +
                           " && git -c user.name=t -c user.email=t@example.com commit -q -m " + file +
                           " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0);
}

workspace::Project bf_project(std::string id, const fs::path& path, std::optional<ProjectIdentity> identity,
                              bool available = true) {
  workspace::Project p;
  p.id = std::move(id);
  p.name = p.id;
  p.path = path.string();
  p.available = available;
  p.identity = std::move(identity);
  return p;
}

// Member order matters: `app` is built from the address of `state`, so `state` must be declared
// before it, and it is then destroyed after it.
struct BfFixture {
  testing_support::OwnHome home;
  // agents_json() looks under .config in the fixture's home, so no XDG_CONFIG_HOME from the
  // surrounding environment may decide the place.
  EnvGuard xdg{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  store::AppState state;
  std::shared_ptr<store::SystemApp> app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);

  // Replaces the whole project list and saves it, so memory and disk start out equal. The guard
  // ends with the function, which lets the backfill take it later.
  void seed(std::vector<workspace::Project> projects) {
    auto guard = store::lock_for_write(state, *app);
    ASSERT_TRUE(guard.has_value());
    guard->workspace().projects = std::move(projects);
    ASSERT_TRUE(store::save(*guard).has_value());
  }
  fs::path agents_json() const { return home.path() / ".config/vantory/apps/agents/agents.json"; }
  // None can mean an undecodable file, an unknown id or a project without identity, so tests that
  // expect empty fields first assert that a value came back.
  std::optional<ProjectIdentity> on_disk(std::string_view id) const {
    auto ws = workspace_codec::decode(testing_support::slurp(agents_json()));
    if (!ws) return std::nullopt;
    for (const auto& p : ws->projects)
      if (p.id == id) return p.identity;
    return std::nullopt;
  }
};

TEST(IdentityBackfill, ListsOnlyAvailableProjectsMissingAField) {
  ProjectIdentity full;
  full.ino = 1;
  full.birth_ns = 5;
  full.root_commit = "r";
  ProjectIdentity no_root = full, no_birth = full;
  no_root.root_commit.reset();
  no_birth.birth_ns.reset();
  workspace::Workspace ws;
  // "gone" lacks its root commit but is unavailable, and "none" has no identity to complete, so
  // both drop out. The two that remain must keep their workspace order.
  ws.projects = {bf_project("full", "/f", full), bf_project("none", "/n", std::nullopt),
                 bf_project("gone", "/g", no_root, false), bf_project("no-root", "/r", no_root),
                 bf_project("no-birth", "/b", no_birth)};
  std::vector<std::string> ids;
  for (const auto& item : project_identity::backfill_candidates(ws)) ids.push_back(item.project_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"no-root", "no-birth"}));
}

TEST(IdentityBackfill, AnchorsOnlyTheStoredFolder) {
  BfFixture f;
  const fs::path same = f.home.path() / "same", replaced = f.home.path() / "replaced";
  bf_repo(same, "a");
  bf_repo(replaced, "b");
  auto same_id = project_identity::capture_stat(same);
  auto old_id = project_identity::capture_stat(replaced);
  ASSERT_TRUE(same_id && old_id);
  // Noted before the reset below: it tells whether this file system reports birth times, and so
  // how many fields can be anchored.
  const bool births = same_id->birth_ns.has_value();
  same_id->birth_ns.reset();
  old_id->birth_ns.reset();

  // Another checkout now sits where the project's folder was.
  bf_repo(f.home.path() / "newcomer", "c");
  // The newcomer is created while the old folder still exists, so the two cannot share an inode
  // number. Removing the old one first could let the file system hand its number out again.
  fs::remove_all(replaced);
  fs::rename(f.home.path() / "newcomer", replaced);
  ASSERT_NE(project_identity::capture_stat(replaced)->ino, old_id->ino);

  f.seed({bf_project("same", same, same_id), bf_project("replaced", replaced, old_id)});
  testing_support::LogCapture log;
  auto thread = project_identity::start_identity_backfill(*f.app, f.state);
  ASSERT_TRUE(thread.has_value());
  thread->join();

  const auto anchored = f.on_disk("same");
  ASSERT_TRUE(anchored.has_value());
  EXPECT_EQ(anchored->root_commit, project_identity::root_commit(same));
  EXPECT_EQ(anchored->birth_ns.has_value(), births);
  EXPECT_EQ(anchored->ino, same_id->ino);

  // Neither the newcomer's birth time nor its history is taken over.
  const auto untouched = f.on_disk("replaced");
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(untouched->root_commit, std::nullopt);
  EXPECT_EQ(untouched->birth_ns, std::nullopt);

  // "same" gains its root commit and, where birth times exist, that too, which makes 2 or 1.
  // "replaced" adds nothing to the count.
  EXPECT_EQ(log.matching("INFO project.identity_backfill anchored=" + std::to_string(births ? 2 : 1)).size(), 1u);
  // The in-memory copy is the saved one.
  EXPECT_EQ(f.state.workspace.lock()->projects.at(0).identity->root_commit, anchored->root_commit);
}

TEST(IdentityBackfill, NothingToAnchorWritesNothing) {
  BfFixture f;
  const fs::path plain = f.home.path() / "plain";
  fs::create_directories(plain);
  auto id = project_identity::capture_stat(plain);
  ASSERT_TRUE(id.has_value());
  id->root_commit.reset();  // a folder without git history: no root to fill
  // Both lack a root commit, so both are listed as work. "missing" gives neither status nor root
  // and is dropped, while "plain" gives a status and takes the pass as far as the write guard,
  // where nothing is anchored.
  f.seed({bf_project("plain", plain, id), bf_project("missing", f.home.path() / "missing", id)});
  if (!id->birth_ns) GTEST_SKIP() << "the file system keeps no birth times";
  const std::string before = testing_support::slurp(f.agents_json());
  testing_support::LogCapture log;
  auto thread = project_identity::start_identity_backfill(*f.app, f.state);
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(testing_support::slurp(f.agents_json()), before);
  EXPECT_TRUE(log.matching("project.identity_backfill").empty());
}

TEST(IdentityBackfill, NoWorkStartsNoThread) {
  BfFixture f;
  ProjectIdentity full;
  full.birth_ns = 1;
  full.root_commit = "r";
  f.seed({bf_project("full", f.home.path(), full), bf_project("none", f.home.path(), std::nullopt)});
  EXPECT_FALSE(project_identity::start_identity_backfill(*f.app, f.state).has_value());
}

TEST(IdentityBackfill, LockRefusedIsLogged) {
  BfFixture f;
  const fs::path repo = f.home.path() / "r";
  bf_repo(repo, "a");
  auto id = project_identity::capture_stat(repo);
  ASSERT_TRUE(id.has_value());
  f.seed({bf_project("r", repo, id)});
  // A directory in place of the store file makes it unreadable when the write guard is asked for.
  // The project list is still in memory from the seeding, so candidates can be collected after
  // this.
  fs::remove(f.agents_json());
  fs::create_directories(f.agents_json());
  testing_support::LogCapture log;
  std::vector<project_identity::ProjectFolder> items;
  {
    // The block lets go of the workspace lock before the pass asks for the write guard.
    auto memory = f.state.workspace.lock();
    items = project_identity::backfill_candidates(*memory);
  }
  ASSERT_EQ(items.size(), 1u);
  project_identity::run_identity_backfill(*f.app, f.state, items);
  EXPECT_EQ(log.matching("WARN project.identity_backfill lock_failed err=workspaceUnreadable").size(), 1u);
}

}  // namespace

}  // namespace backfill_test
