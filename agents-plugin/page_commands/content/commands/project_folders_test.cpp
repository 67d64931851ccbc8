// The project folder commands through the dispatcher on a real agents.json
// and real folders moved with `mv`: heals that find the folder or answer
// null, relocations with their refusals and warnings, renames with their
// refusals and the roll-back of a refused save, the join answers, and a
// renaming process killed at any moment leaving a folder that the record or
// a heal finds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/page_commands/content/commands/record_test_world.hpp"
#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"

// Runs project_heal, project_relocate and project_rename by name against temporary folders, and
// checks the answers against the captured project log lines, the saved workspace and the folders
// on disk. A FolderWorld supplies the folders and the record; the identity is captured from the
// folder as it stands, so a test builds and writes its projects first and moves or removes folders
// after that. An unchanged inode of the saved file is taken as proof that nothing was saved, a
// changed one as proof of a save. The last test runs the renames in a child process instead, kills
// it at random moments and lets a heal repair what is left.
extern char** environ;

namespace project_folders_test {
namespace {

namespace fs = std::filesystem;
using record_test::World;
using testing_support::sh_ok;
using testing_support::sh_quote;

// A world with a folder for project folders inside its HOME.
struct FolderWorld : World {
  // Project folders get a level of their own under HOME, so other files kept in HOME, such as the
  // kill test's child.log, are not siblings of a project and do not count when that test lists
  // this folder.
  fs::path dir = home.path() / "work";

  FolderWorld() { fs::create_directories(dir); }

  // A folder; a git repository with one commit when `git`.
  fs::path folder(const std::string& name, bool git = false) const {
    // The folder may exist already, since create_directories accepts that. The commit needs
    // --allow-empty because nothing is staged, and without a commit there would be no root commit
    // to capture. EXPECT is used because ASSERT cannot return from a function with a result.
    const fs::path p = dir / name;
    fs::create_directories(p);
    if (git) {
      EXPECT_TRUE(sh_ok(testing_support::git_in(p) + "init -q && " + testing_support::git_in(p) +
                        "commit -q --allow-empty -m first"));
    }
    return p;
  }
  // A rename within one file system keeps the inode, which is what a heal recognises the folder
  // by. The ASSERT leaves only this helper, so the calling test goes on after a failed move.
  static void mv(const fs::path& from, const fs::path& to) {
    ASSERT_TRUE(sh_ok("mv " + sh_quote(from) + " " + sh_quote(to)));
  }

  // Project `id` on `path` with one agent; its identity captured from the
  // folder (with the root commit when `root`) when `identity`.
  static workspace::Project project(const std::string& id, const fs::path& path, bool identity = true,
                                    bool root = false) {
    // With identity set the folder must exist at this moment, as its stat is taken here. Pass
    // identity=false for a path that has no folder yet. The name is the last part of the path, so
    // a path ending in a separator would give an empty name.
    workspace::Project p;
    p.id = id;
    p.name = path.filename().string();
    p.path = path.string();
    if (identity) {
      p.identity = project_identity::capture_stat(path);
      EXPECT_TRUE(p.identity);
      if (root && p.identity) p.identity->root_commit = project_identity::root_commit(path);
    }
    workspace::Agent a;
    a.id = id + "-a";
    a.label = "agent";
    p.agents.push_back(std::move(a));
    return p;
  }
  // Writes the file first and then has workspace_load read it. A heal looks at the workspace in
  // memory before it takes the write lock, so without the load it would not know these projects.
  void write_projects(std::vector<workspace::Project> projects) {
    workspace::Workspace ws;
    ws.projects = std::move(projects);
    write(ws);
    // The in-memory copy the commands start from.
    ASSERT_NE(call("workspace_load", "{}").substr(0, 6), "error:");
  }
  std::string saved_path(std::string_view id) {
    auto ws = read();
    const auto* p = record_test::project_in(ws, id);
    return p ? p->path : "<none>";
  }
};

// The view carries its length, so a NUL inside the text is escaped into the JSON rather than
// ending it; the relocate case with a NUL after the path depends on this.
std::string js(std::string_view text) { return boost::json::serialize(boost::json::value(boost::json::string_view(text.data(), text.size()))); }

std::string id_args(std::string_view id) { return R"({"projectId":)" + js(id) + "}"; }
// Builds for example {"projectId":"p","name":"x"} from "p", "name" and "x". The key goes in as it
// is, so it must not need escaping; the two values are escaped by js.
std::string args2(std::string_view id, std::string_view key, std::string_view value) {
  return R"({"projectId":)" + js(id) + ",\"" + std::string(key) + "\":" + js(value) + "}";
}

// A string member of the answer's object, or "<key missing>".
std::string member(const std::string& answer, std::string_view key) {
  // An "error: ..." answer does not parse as JSON and comes back inside "<not an object: ...>", so
  // a failed comparison shows the refusal. A member that is not a string is serialized, so a true
  // flag is compared with the text "true".
  boost::system::error_code ec;
  const auto v = boost::json::parse(answer, ec);
  if (ec || !v.is_object()) return "<not an object: " + answer + ">";
  const auto* m = v.as_object().if_contains(key);
  if (!m) return "<key missing>";
  return m->is_string() ? std::string(m->as_string()) : boost::json::serialize(*m);
}

// The log lines from the level on, of the events of these commands.
std::vector<std::string> folder_events(const testing_support::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    const std::size_t at = line.find(" project.");
    if (at == std::string::npos) continue;
    // Finds the space before the level, to drop whatever precedes it. In "T INFO project.healed"
    // the match is at 6, the search back from 5 finds the space at 1, and the text from 2 on is
    // kept: "INFO project.healed". With no such space npos + 1 is 0 and the whole line stays.
    const std::size_t level = line.rfind(' ', at - 1);
    out.push_back(line.substr(level + 1));
  }
  return out;
}

TEST(ProjectHeal, FindsAMovedFolderOrAnswersNull) {
  struct Case {
    const char* name;
    bool git;           // the folder is a repository
    bool identity;      // the record has an identity
    bool root;          // ... with its root commit
    bool move;          // the folder is moved beside its old place
    bool claimed;       // another project holds the moved folder (its path with a trailing separator)
    bool remove;        // the folder is gone
    std::string want;   // "project" (healed), "same" (unchanged), "null"
    std::string event;  // the line written
  };
  // The evidence in the healed rows follows from the stored root commit: with none to compare the
  // inode alone decides, otherwise both must agree. A heal that finds nothing answers null and not
  // an error, whether the identity is missing, the folder is claimed or it is gone.
  const Case cases[] = {
      {"present", true, true, true, false, false, false, "same", "INFO project.heal_noop project_id=p reason=path-present"},
      {"no identity", true, false, false, true, false, false, "null",
       "INFO project.heal_missed project_id=p reason=no-identity"},
      {"renamed, no root commit", false, true, false, true, false, false, "project",
       "INFO project.healed project_id=p evidence=inode-only trigger=click"},
      {"renamed, root commit", true, true, true, true, false, false, "project",
       "INFO project.healed project_id=p evidence=inode+root-commit trigger=click"},
      {"renamed onto a claimed folder", true, true, true, true, true, false, "null",
       "INFO project.heal_missed project_id=p reason=no-candidate"},
      {"removed", true, true, true, false, false, true, "null",
       "INFO project.heal_missed project_id=p reason=no-candidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderWorld w;
    const fs::path old_path = w.folder("old", c.git);
    const fs::path new_path = w.dir / "new";
    std::vector<workspace::Project> projects{FolderWorld::project("p", old_path, c.identity, c.root)};
    if (c.claimed) {
      // q's folder is p's folder under the name it will have.
      projects.push_back(FolderWorld::project("q", new_path, false));
      // The separator is added after project() has taken the name from the path. It also makes the
      // claim differ in form from the sibling the scan meets: ".../new/" has to be cut to
      // ".../new" before it can be skipped.
      projects.back().path = new_path.string() + "/";
    }
    w.write_projects(std::move(projects));
    // The folder goes only after the record is loaded, so the heal itself must notice that the
    // recorded path no longer exists. It does so by refreshing the availability flags before it
    // looks at the project.
    if (c.move) FolderWorld::mv(old_path, new_path);
    if (c.remove) fs::remove_all(old_path);
    const ino_t before = w.inode();
    testing_support::LogCapture log;
    const std::string answer = w.call("project_heal", id_args("p"));
    // The whole list is compared, so a second project event, such as a miss logged along with a
    // heal, fails the case too.
    EXPECT_EQ(folder_events(log), std::vector<std::string>{c.event});
    if (c.want == "null") {
      EXPECT_EQ(answer, "null");
      EXPECT_EQ(w.inode(), before) << "nothing saved";
      EXPECT_EQ(w.saved_path("p"), old_path.string());
    } else if (c.want == "same") {
      EXPECT_EQ(member(answer, "path"), old_path.string());
      EXPECT_EQ(member(answer, "available"), "true");
      EXPECT_EQ(w.inode(), before) << "nothing saved";
    } else {
      EXPECT_EQ(member(answer, "path"), new_path.string());
      EXPECT_EQ(member(answer, "name"), "new");
      EXPECT_EQ(member(answer, "available"), "true");
      auto saved = w.read();
      const auto* p = record_test::project_in(saved, "p");
      ASSERT_TRUE(p);
      EXPECT_EQ(p->path, new_path.string());
      EXPECT_EQ(p->name, "new");
      EXPECT_EQ(p->agents.size(), 1u) << "agents kept";
      ASSERT_TRUE(p->identity);
      EXPECT_EQ(p->identity->root_commit.has_value(), c.git) << "the found folder's root commit";
    }
  }
}

TEST(ProjectHeal, RefusalsChangeNothing) {
  FolderWorld w;
  const fs::path old_path = w.folder("old");
  w.write_projects({FolderWorld::project("p", old_path)});
  EXPECT_EQ(w.call("project_heal", id_args("nope")), "error: project not found");
  FolderWorld::mv(old_path, w.dir / "new");
  // Saves are refused only now, since write_projects above had to succeed. The inode is read after
  // this call so that whatever it does to the file is not taken for a save by the heal.
  w.refuse_saves();
  const ino_t before = w.inode();
  const std::string answer = w.call("project_heal", id_args("p"));
  EXPECT_TRUE(answer.starts_with("error: workspaceNewerSchema")) << answer;
  EXPECT_EQ(w.inode(), before);
  // The heal had already repointed its copy of the project when the save was refused. The old path
  // here shows that the copy was dropped and not put in place.
  auto memory = w.memory();
  EXPECT_EQ(record_test::project_in(memory, "p")->path, old_path.string()) << "memory as the file is";
  // A missing argument is answered before the job starts, so neither the workspace nor the
  // refusing store plays a part in this text.
  EXPECT_EQ(w.call("project_heal", "{}"),
            "error: invalid args `projectId` for command `project_heal`: command project_heal missing required key "
            "projectId");
}

TEST(ProjectRelocate, PointsAtThePickedFolderAndRefusesAClaimedOne) {
  struct Case {
    const char* name;
    // Called once the projects are written and loaded, so a pick may move p's folder away or
    // create the target without disturbing the identity captured earlier.
    std::function<std::string(FolderWorld&, const fs::path& old_path)> pick;  // the path given
    std::string want;                  // the answer's path, or "error: ..."
    std::string want_name;             // the answer's name
    std::vector<std::string> events;  // the lines written
  };
  // An empty want means success, and the answer's path is then compared with the picked text. An
  // inode mismatch only adds a warning, because the user's choice outranks the stored identity.
  // Picking p's own path is no conflict, as the claim check passes over the project being
  // relocated.
  const Case cases[] = {
      {"moved with mv",
       [](FolderWorld& w, const fs::path& old_path) {
         fs::create_directories(w.dir / "elsewhere");
         FolderWorld::mv(old_path, w.dir / "elsewhere" / "moved");
         return (w.dir / "elsewhere" / "moved").string();
       },
       "", "moved", {"INFO project.relocated project_id=p agents=1"}},
      {"another folder",
       [](FolderWorld& w, const fs::path&) { return w.folder("other").string(); },
       "", "other",
       {"WARN project.relocate_unverified project_id=p reason=inode-mismatch",
        "INFO project.relocated project_id=p agents=1"}},
      {"trailing separator",
       [](FolderWorld& w, const fs::path& old_path) {
         FolderWorld::mv(old_path, w.dir / "trail");
         return (w.dir / "trail").string() + "/";
       },
       "", "trail", {"INFO project.relocated project_id=p agents=1"}},
      {"its own path", [](FolderWorld&, const fs::path& old_path) { return old_path.string(); }, "", "old",
       {"INFO project.relocated project_id=p agents=1"}},
      {"the other project's folder, written otherwise",
       [](FolderWorld& w, const fs::path&) { return (w.dir / "." / "q").string() + "//"; }, "error: projectPathClaimed:q",
       "", {"WARN project.relocate_rejected project_id=p reason=path-claimed owner_id=q"}},
      {"missing", [](FolderWorld& w, const fs::path&) { return (w.dir / "missing").string(); },
       "error: project path does not exist", "", {}},
      {"the other project's folder with a NUL after it",
       [](FolderWorld& w, const fs::path&) { return (w.dir / "q").string() + std::string(1, '\0'); },
       "error: project path does not exist", "", {}},
      {"a file",
       [](FolderWorld& w, const fs::path&) {
         store_testing::put(w.dir / "file", "x");
         return (w.dir / "file").string();
       },
       "error: project path is not a directory", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderWorld w;
    const fs::path old_path = w.folder("old", true);
    w.write_projects({FolderWorld::project("p", old_path, true, true), FolderWorld::project("q", w.folder("q"))});
    const std::string picked = c.pick(w, old_path);
    const ino_t before = w.inode();
    testing_support::LogCapture log;
    const std::string answer = w.call("project_relocate", args2("p", "path", picked));
    EXPECT_EQ(folder_events(log), c.events);
    if (c.want.starts_with("error:")) {
      EXPECT_EQ(answer, c.want);
      EXPECT_EQ(w.inode(), before) << "nothing saved";
      continue;
    }
    // The path is stored with its trailing separator if one was given, while the name still comes
    // out as "trail" and not empty.
    EXPECT_EQ(member(answer, "path"), picked) << "the text as given";
    EXPECT_EQ(member(answer, "name"), c.want_name);
    auto saved = w.read();
    const auto* p = record_test::project_in(saved, "p");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path, picked);
    EXPECT_TRUE(p->available);
    ASSERT_TRUE(p->identity);
    // Compared with a fresh stat of the picked folder: a relocation replaces the stored identity
    // with that of the new folder, even when the two did not match. A later heal then searches for
    // the folder the user chose.
    EXPECT_EQ(p->identity->ino, project_identity::capture_stat(picked)->ino);
    EXPECT_EQ(p->identity->root_commit, project_identity::root_commit(picked));
  }
}

TEST(ProjectRelocate, ARefusedSaveOrAMissingProjectChangesNothing) {
  FolderWorld w;
  const fs::path old_path = w.folder("old");
  w.write_projects({FolderWorld::project("p", old_path)});
  // The target must exist, because the path is validated before anything else and a missing folder
  // would hide the refusals tested here.
  const std::string target = w.folder("new").string();
  EXPECT_EQ(w.call("project_relocate", args2("nope", "path", target)), "error: project not found");
  // the claim is checked before the project is looked up
  EXPECT_EQ(w.call("project_relocate", args2("nope", "path", old_path.string())), "error: projectPathClaimed:p");
  w.refuse_saves();
  const ino_t before = w.inode();
  const std::string answer = w.call("project_relocate", args2("p", "path", target));
  EXPECT_TRUE(answer.starts_with("error: workspaceNewerSchema")) << answer;
  EXPECT_EQ(w.inode(), before);
  auto memory = w.memory();
  EXPECT_EQ(record_test::project_in(memory, "p")->path, old_path.string());
}

TEST(ProjectRename, RefusedNamesTouchNothing) {
  FolderWorld w;
  const fs::path old_path = w.folder("old");
  w.folder("taken");
  // "taken" is a folder that no project records, and "theirs" is recorded by q but has no folder.
  // Each can therefore trigger only its own refusal.
  w.write_projects({FolderWorld::project("p", old_path), FolderWorld::project("q", w.dir / "theirs", false)});
  const std::string cant = "error: Can't rename the project: ";
  struct Case {
    std::string name;
    std::string want;
    std::vector<std::string> events;
  };
  // Names are trimmed before they are judged: " .. " is refused as reserved, and " taken " is
  // quoted without its spaces. Only the clash with an existing folder writes a log line; the other
  // refusals leave none.
  const Case cases[] = {
      {"", cant + "the name is empty.", {}},
      {"   \t", cant + "the name is empty.", {}},
      {".", cant + "that name is reserved.", {}},
      {" .. ", cant + "that name is reserved.", {}},
      {"a/b", cant + "the name cannot contain '/'.", {}},
      {"/", cant + "the name cannot contain '/'.", {}},
      {std::string(256, 'n'), cant + "the name is too long.", {}},
      {" taken ", cant + "a folder named \"taken\" already exists there.",
       {"WARN project.rename_failed project_id=p kind=AlreadyExists"}},
      {"theirs", cant + "another project already uses a folder named \"theirs\".", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size() > 20 ? std::to_string(c.name.size()) + " bytes" : c.name);
    const ino_t before = w.inode();
    testing_support::LogCapture log;
    EXPECT_EQ(w.call("project_rename", args2("p", "name", c.name)), c.want);
    EXPECT_EQ(folder_events(log), c.events);
    EXPECT_EQ(w.inode(), before);
    EXPECT_TRUE(fs::is_directory(old_path));
    EXPECT_TRUE(fs::is_directory(w.dir / "taken"));
  }
  EXPECT_EQ(w.call("project_rename", args2("nope", "name", "x")), "error: project not found");
  // Removed only after the loop, which checks after each refused name that this folder is still
  // there.
  fs::remove_all(old_path);
  EXPECT_EQ(w.call("project_rename", args2("p", "name", "x")),
            cant + "its folder is missing. Locate the folder first.");
  auto ws = w.read();
  // The root folder exists but has no parent to be renamed in. The file is written without a
  // workspace_load, so memory still has q at "theirs" and the expected answer shows that the
  // rename works from the file.
  ws.projects[1].path = "/";
  w.write(ws);
  EXPECT_EQ(w.call("project_rename", args2("q", "name", "x")), cant + "its folder has no parent.");
}

TEST(ProjectRename, APathEndingInASeparatorRenamesThatFolder) {
  // With these endings std::filesystem does not see "old" as the last part: "/w/old/" has an empty
  // filename and the parent "/w/old". Taking the parent directly would aim at "/w/old/new", inside
  // the folder, instead of "/w/new".
  for (const std::string tail : {"/", "/.", "//./"}) {
    SCOPED_TRACE(tail);
    FolderWorld w;
    const fs::path old_path = w.folder("old");
    auto p = FolderWorld::project("p", old_path);
    // The tail is added after the identity and name were taken from the plain path, so the
    // recorded path is the only thing that differs.
    p.path += tail;
    w.write_projects({p});
    const std::string answer = w.call("project_rename", args2("p", "name", "new"));
    EXPECT_EQ(member(answer, "path"), (w.dir / "new").string());
    EXPECT_TRUE(fs::is_directory(w.dir / "new"));
    EXPECT_FALSE(fs::exists(old_path));
    EXPECT_EQ(w.saved_path("p"), (w.dir / "new").string());
  }
}

TEST(ProjectRename, RenamesTheFolderAndCarriesTheIdentity) {
  FolderWorld w;
  const fs::path old_path = w.folder("old", true);
  w.write_projects({FolderWorld::project("p", old_path, true, true)});
  const auto stored = w.read().projects[0].identity;
  ASSERT_TRUE(stored && stored->root_commit);
  struct Step {
    std::string name;   // given
    std::string folder; // the folder after it
    bool saved;
  };
  // The steps share one world, and each starts from the folder the step before it left. Giving the
  // name it already has answers with the project but neither saves nor logs. 255 bytes is the
  // longest name accepted; the refusal test above has 256 refused.
  const Step steps[] = {
      {"  spaced name ", "spaced name", true},
      {"spaced name", "spaced name", false},  // its name already
      {std::string(255, 'l'), std::string(255, 'l'), true},
      {"back", "back", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.folder.substr(0, 20));
    const ino_t before = w.inode();
    testing_support::LogCapture log;
    const std::string answer = w.call("project_rename", args2("p", "name", s.name));
    const fs::path want = w.dir / s.folder;
    EXPECT_EQ(member(answer, "path"), want.string());
    EXPECT_EQ(member(answer, "name"), s.folder);
    EXPECT_TRUE(fs::is_directory(want));
    EXPECT_EQ(folder_events(log), s.saved ? std::vector<std::string>{"INFO project.renamed project_id=p agents=1"}
                                          : std::vector<std::string>{});
    EXPECT_EQ(w.inode() != before, s.saved);
    auto saved = w.read();
    ASSERT_EQ(saved.projects.size(), 1u);
    EXPECT_EQ(saved.projects[0].path, want.string());
    EXPECT_EQ(saved.projects[0].name, s.folder);
    ASSERT_TRUE(saved.projects[0].identity);
    // The identity must survive the whole chain of renames, since a folder keeps its inode under a
    // new name. Losing it would leave a later heal with nothing to search by.
    EXPECT_EQ(saved.projects[0].identity->ino, stored->ino);
    EXPECT_EQ(saved.projects[0].identity->root_commit, stored->root_commit);
  }
  EXPECT_FALSE(fs::exists(old_path));
}

TEST(ProjectRename, ARefusedSaveRenamesTheFolderBack) {
  FolderWorld w;
  const fs::path old_path = w.folder("old");
  w.write_projects({FolderWorld::project("p", old_path)});
  w.refuse_saves();
  testing_support::LogCapture log;
  const std::string answer = w.call("project_rename", args2("p", "name", "new"));
  EXPECT_TRUE(answer.starts_with("error: Can't rename the project: workspaceNewerSchema")) << answer;
  // The refusals of a bad name end in a full stop, but here the store's own error text is passed
  // on, and no stop may be added to it.
  EXPECT_FALSE(answer.ends_with(".")) << answer;
  const auto events = folder_events(log);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("ERROR project.rename_save_failed project_id=p rolled_back=true err=workspaceNewerSchema"))
      << events[0];
  // The folder is renamed before the record is saved, so a refused save must undo the rename.
  // Otherwise the file and memory would both name a folder that is gone.
  EXPECT_TRUE(fs::is_directory(old_path));
  EXPECT_FALSE(fs::exists(w.dir / "new"));
  EXPECT_EQ(w.saved_path("p"), old_path.string());
  auto memory = w.memory();
  EXPECT_EQ(record_test::project_in(memory, "p")->path, old_path.string()) << "memory names the folder there is";
}

TEST(ProjectFolders, AJobThatThrowsIsAnsweredAsAFailedJoin) {
  testing_support::OwnHome home;
  testing_support::RecordingApp bare;  // no state registered: the job throws
  // The arguments are complete, so the calls get past the argument check and into the job. There
  // the state is fetched before any work, and that throws; the folder "/" is never looked at.
  for (const auto& [command, args] : {std::pair{"project_heal", id_args("p")},
                                      std::pair{"project_relocate", args2("p", "path", "/")},
                                      std::pair{"project_rename", args2("p", "name", "x")}}) {
    auto c = testing_support::make_call(std::string("plugin:agents|") + command, args);
    ASSERT_TRUE(gui::dispatch(bare, c.invocation));
    const auto a = c.box->wait(std::chrono::seconds(10));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text, std::string(command) + " task failed to join: state not managed for field `state` on command `" +
                           command + "`");
  }
}

// project_rename_child, built beside this test.
std::string rename_child_program() {
  // Taken from the running binary's own location, so the child is found whatever the working
  // directory is.
  return (fs::read_symlink("/proc/self/exe").parent_path() / "project_rename_child").string();
}

// A running project_rename_child with its standard output on a pipe.
class RenameChild {
 public:
  RenameChild(const fs::path& log) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends from staying open in the child under their own numbers. The
    // copy that adddup2 makes on standard output does not carry the flag and survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string argv_text[] = {rename_child_program(), "p", "alpha", "beta"};
    char* argv[] = {argv_text[0].data(), argv_text[1].data(), argv_text[2].data(), argv_text[3].data(), nullptr};
    // posix_spawn returns an error number and may leave the pid unset. With -1 the destructor
    // sends no signal; kill(-1) would reach every process this user may signal. The child is given
    // this process's environment.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Only the read end is kept. The write end is closed just above, as reading to the end of the
    // output would never finish while this process held it open.
    fd_ = out[0];
  }
  RenameChild(const RenameChild&) = delete;
  RenameChild& operator=(const RenameChild&) = delete;
  ~RenameChild() {
    // An ASSERT that ends the test early still gets its child killed and reaped here. After kill()
    // the pid is -1 and only the pipe is left to close.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  bool wait_ready() {
    pollfd p{fd_, POLLIN, 0};
    char buf[6];
    // Waits up to 30 seconds. A child that dies first also wakes the poll, but the read then gives
    // 0 bytes and the answer is false. Exactly six bytes are read, so later output stays in the
    // pipe for kill().
    return ::poll(&p, 1, 30'000) == 1 && ::read(fd_, buf, sizeof buf) == 6 && std::string_view(buf, 6) == "ready\n";
  }
  // Kills and reaps; the output after "ready" and whether the signal ended it.
  std::pair<std::string, bool> kill() {
    ::kill(pid_, SIGKILL);
    std::string said;
    char buf[4096];
    // Drains what the child wrote before it died. The read returns 0 once the last write end is
    // closed, which the child's death brings about; an interrupted read is tried again.
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) said.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to another process, so the destructor must not signal
    // it.
    pid_ = -1;
    // False means that the child ended by itself before the signal came, and the output then helps
    // to tell why.
    return {said, WIFSIGNALED(status)};
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

TEST(ProjectRenameKill, AKilledRenameLeavesAFolderTheRecordOrAHealFinds) {
  constexpr int kKills = 200;
  // One world serves all the rounds, so each child starts from the record and folder that the last
  // kill and heal left.
  FolderWorld w;
  w.write_projects({FolderWorld::project("p", w.folder("alpha", true), true, true)});
  const fs::path log = w.home.path() / "child.log";
  // The seed is recorded and shown in the trace, so the same delays can be drawn again. The moment
  // at which a kill lands still depends on the machine.
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 random(seed);
  // From 20 microseconds (before the first rename) to 20 milliseconds (a few
  // renames with their saves).
  std::uniform_real_distribution<double> log_delay(std::log(20.0), std::log(20000.0));
  int healed = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(seed));
    RenameChild child(log);
    ASSERT_TRUE(child.wait_ready()) << store_testing::slurp(log).value_or("");
    // The logarithm of the delay is drawn evenly, so half the delays fall below sqrt(20 * 20000),
    // about 632 microseconds. An even draw of the delay itself would put only about 3 percent
    // there and seldom hit the first rename.
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(std::exp(log_delay(random)))));
    const auto [said, signalled] = child.kill();
    ASSERT_TRUE(signalled) << said << store_testing::slurp(log).value_or("");
    const std::string path = w.saved_path("p");
    // The record must parse and hold one of the two full paths, so a kill during a save may leave
    // the old record or the new one but nothing between.
    ASSERT_TRUE(path == (w.dir / "alpha").string() || path == (w.dir / "beta").string()) << path;
    if (fs::is_directory(path)) continue;
    // Renamed, not yet saved: the heal finds it beside the recorded place.
    ASSERT_NE(w.call("workspace_load", "{}").substr(0, 6), "error:");
    // The child changed the file from another process, so the load just above is needed before the
    // heal can see the path recorded now.
    const std::string answer = w.call("project_heal", id_args("p"));
    ASSERT_NE(answer, "null");
    ASSERT_TRUE(fs::is_directory(member(answer, "path"))) << answer;
    ASSERT_EQ(w.saved_path("p"), member(answer, "path"));
    // Only recorded, not checked: how many kills fall between a rename and its save is a matter of
    // timing.
    ++healed;
  }
  RecordProperty("healed", healed);
  // The project folder must be the only entry, so a leftover copy or temporary folder from any
  // round would fail here.
  EXPECT_EQ(std::distance(fs::directory_iterator(w.dir), fs::directory_iterator()), 1) << "one folder, never two";
}

}  // namespace
}  // namespace project_folders_test
