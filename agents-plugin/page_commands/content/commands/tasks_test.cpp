// The task commands through the dispatcher over a real agents.json in a HOME
// of the test's own: where new and moved tasks land, the order values, the
// attachment path check with real files and links in the attachment folders,
// the files a removal or an update deletes, and what every refusal and every
// refused save leaves untouched, on disk and in memory.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/content/commands/task_services.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/recording_app.hpp"

namespace tasks_test {

namespace fs = std::filesystem;
using agents_plugin::AppState;
using workspace::Task;

// The title and details are built from `t.id`, not from `id`, which has been moved from by then.
// Fixed values, such as "title r1" and the created_at of 1700000000, let a test check that a
// command left a field alone without keeping a copy of the task.
Task tt_task(std::string id, std::optional<std::string> project = std::nullopt,
             std::optional<std::int64_t> order = std::nullopt) {
  Task t;
  t.id = std::move(id);
  t.title = "title " + t.id;
  t.details = "details " + t.id;
  t.project_id = std::move(project);
  t.created_at = 1700000000;
  t.order = order;
  return t;
}

// `n` is the attachment's number within its task; the tests here count it from 1.
workspace::Attachment tt_attachment(std::uint32_t n, std::string path) {
  workspace::Attachment a;
  a.n = n;
  a.path = std::move(path);
  return a;
}

// p1 holds t1 and t2, p2 holds t3; the workspace's own list holds r1 and r2.
workspace::Workspace tt_workspace() {
  workspace::Workspace ws;
  for (const char* id : {"p1", "p2"}) {
    workspace::Project p;
    p.id = id;
    p.name = id;
    // A folder that need not exist: these tests use the projects only as holders of task lists.
    p.path = std::string("/nonexistent/") + id;
    ws.projects.push_back(std::move(p));
  }
  // The orders are a mix of numbers and none (10, 20, none, 5, none for t1, t2, t3, r1, r2), so a
  // test can tell an order that was left or put back from one that was newly set.
  ws.projects[0].tasks = {tt_task("t1", "p1", 10), tt_task("t2", "p1", 20)};
  ws.projects[1].tasks = {tt_task("t3", "p2")};
  ws.tasks = {tt_task("r1", std::nullopt, 5), tt_task("r2")};
  return ws;
}

// A failed encode becomes its error text in angle brackets, so it shows up in the failure message
// of a comparison instead of an empty result being dereferenced.
std::string tt_encode(const workspace::Workspace& ws) {
  auto text = workspace_codec::encode(ws);
  return text ? *text : "<" + text.error() + ">";
}

// Uses the same writer as the commands' answers, so an answer can be compared with a task read
// back from the file character by character.
std::string tt_task_json(const Task& t) {
  std::string out;
  t.to_json(out);
  return out;
}

// Keeps the list's order, so comparing two results checks both which tasks are there and where
// they stand.
std::vector<std::string> tt_ids(const std::vector<Task>& tasks) {
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.id);
  return ids;
}

// The plug-in's state over a workspace file of its own, with the attachment
// folder of the shared data directory made and a file outside it.
struct TaskWorld {
  // Members are initialised in the order they are declared, and that order matters: `root` and
  // `outside` are built from `home`, and `state` is made from `app` after the home folder and the
  // environment guard are in place.
  store_testing::Home home;
  testing_support::EnvGuard xdg_data{testing_support::EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt};
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  fs::path root = home.path() / ".config/vantory/task-attachments";
  fs::path outside = home.path() / "elsewhere";
  std::string written;  // the file's text as the test wrote it
  int watch_ = -1;       // inotify on the file's folder, from the first write

  // The service and the managed state have to be in place before the first `call`, since the
  // commands get their state through the app. The workspace is written last, so each test starts
  // from `tt_workspace()` on disk with the save count at zero.
  TaskWorld() {
    state->services.tasks = commands::task_services();  // as the plug-in's setup installs it
    app.manage(state);
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    write(tt_workspace());
  }

  ~TaskWorld() {
    // The descriptor is still -1 if no write ever opened it. Closing it also ends the watch.
    if (watch_ >= 0) ::close(watch_);
  }

  // Writes the file and starts counting the saves from here.
  void write(const workspace::Workspace& ws) {
    // The file is written first, then the folder is watched, then the queue is emptied, so that
    // what the test writes itself does not count as a save by a command.
    store_testing::write_workspace(home, ws);
    written = store_testing::slurp(home.primary()).value_or("");
    if (watch_ < 0) {
      // A watch can only be put on a folder that exists, so it is added after the first write.
      // Later writes keep the same descriptor. IN_NONBLOCK is what lets `saves` stop at an empty
      // queue instead of waiting for the next event.
      watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      EXPECT_GE(::inotify_add_watch(watch_, home.agents_dir().c_str(), IN_MOVED_FROM), 0);
    }
    // Throws away the events queued so far. Tests that write a second workspace after the
    // constructor's rely on this to see exactly one save from their command.
    saves();
  }
  // The saves since the last look: each renames a temporary file of its own
  // (".agents.json.store-tmp-...") onto agents.json. Counted by the names
  // moved away, which differ: equal successive events may be merged.
  int saves() {
    // Reading takes the events off the queue, so each save is counted once. A second call straight
    // after the first returns 0, and `saved_once` would then be false.
    int n = 0;
    // The events are read in place through a cast, so the buffer needs the alignment of
    // `inotify_event`. It must also hold at least one event with the longest file name, or the
    // read fails; 4096 bytes is well above that.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t got = ::read(watch_, buf, sizeof buf);
      // With nothing left to read, a non-blocking read returns -1, which ends the loop.
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // An event without a name has `len` 0, so its name is not looked at. The dot at the start
        // and the one at the end of the prefix keep agents.json itself from being counted.
        if (e->len > 0 && std::string_view(e->name).starts_with(".agents.json.")) ++n;
        // Events differ in size: a fixed header followed by `len` bytes of padded name. Stepping
        // by the header alone would land inside the name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }
  workspace::Workspace read() const { return store_testing::read_workspace(home); }
  // A save renames a new file into place, so the inode changes even when the text stays the same.
  // An unchanged inode therefore shows that nothing was saved, which comparing the text could not.
  ino_t inode() const { return store_testing::workspace_inode(home); }
  std::string text() const { return store_testing::slurp(home.primary()).value_or(""); }
  // Saved exactly once since `write`: one new file renamed into place.
  bool saved_once() { return saves() == 1; }
  // The in-memory workspace as the commands leave it.
  std::string memory() const { return tt_encode(*state->store().workspace.lock()); }
  // Brings the memory up to the file, as every command's lock does.
  std::string refreshed_memory() {
    (void)store::read_through(state->store(), *state);
    // Without the read before it, the snapshot could date from before the file was loaded. The
    // command's own lock would then bring the memory up to date, and a correct refusal would look
    // like a change.
    return memory();
  }
  // Every later save is refused: a backup of a newer schema.
  void refuse_saves() const { store_testing::put(home.backup(), R"({"schemaVersion":3,"projects":[]})"); }

  fs::path file(const fs::path& at) const {
    // An ofstream does not create missing folders, so the parents are made first. The temporary
    // stream is closed at the end of its statement, so the file is complete when the path is
    // returned.
    fs::create_directories(at.parent_path());
    std::ofstream(at) << "png";
    return at;
  }

  // The answer: "ok <json>" or "err <text>" (sync: answered before dispatch returns).
  std::string call(const std::string& command, const std::string& args) {
    // Goes through the dispatcher under the plug-in's full command name, so argument parsing and
    // its error texts are tested along with the command.
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation));
    const auto answers = c.box->answers();
    // Exactly one answer is expected, but EXPECT does not stop the test, so the empty case is
    // handled separately before `front()` is used.
    EXPECT_EQ(answers.size(), 1u) << command;
    if (answers.empty()) return "<none>";
    const auto& a = answers.front();
    // The prefix keeps the two kinds of answer apart in one string: a removal gives "ok null", a
    // refusal gives for example "err project not found".
    return (a.kind == testing_support::Answer::Kind::Error ? "err " : "ok ") + a.text;
  }
};

// Numbers the paths from 1: two paths x and y give [{"n":1,"path":"x"},{"n":2,"path":"y"}]. The
// paths go in without escaping, so they must not contain quotes or backslashes.
std::string tt_attachments_json(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"n":)" + std::to_string(i + 1) + R"(,"path":")" + paths[i] + R"("})";
  }
  return out + "]";
}

// Returns a reference into `ws`. An unknown id fails the test but still returns the first project,
// so the caller has something to read; `ws` must therefore have at least one project.
const workspace::Project& tt_project(const workspace::Workspace& ws, std::string_view id) {
  for (const auto& p : ws.projects) {
    if (p.id == id) return p;
  }
  ADD_FAILURE() << "no project " << id;
  return ws.projects.front();
}

// ---- task_add ---------------------------------------------------------------------

TEST(TaskAdd, TheNewTaskComesFirstInItsList) {
  // `project` is a piece of JSON with its own trailing comma, so an empty string leaves the key
  // out and the object stays valid. A missing key and an explicit null are separate cases with the
  // same result.
  struct Case {
    const char* name;
    std::string project;  // the projectId member, "" for none
    std::optional<std::string> lands;  // the project whose list takes it; none: the workspace's own
  };
  const Case cases[] = {
      {"no project", "", std::nullopt},
      {"null project", R"("projectId":null,)", std::nullopt},
      {"a project", R"("projectId":"p2",)", "p2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so that an earlier case's task is not in the list being checked.
    TaskWorld w;
    const fs::path kept = w.file(w.root / "shot.png");
    const std::string gone = (w.root / "gone.png").string();  // inside a folder, no file: allowed
    // Taken before the call, so it is a lower bound for the task's created_at.
    const auto before = std::chrono::system_clock::now();
    const std::string answer =
        w.call("task_add", "{" + c.project + R"("title":"  Fix the build  ","details":"d","attachments":)" +
                               tt_attachments_json({kept.string(), gone}) + "}");
    // ASSERT ends the test here, because the checks below read a task that exists only if the
    // command succeeded.
    ASSERT_TRUE(answer.starts_with("ok ")) << answer;
    EXPECT_TRUE(w.saved_once());
    const auto got = w.read();
    const std::vector<Task>& list = c.lands ? tt_project(got, *c.lands).tasks : got.tasks;
    const std::vector<Task>& before_list = c.lands ? tt_project(tt_workspace(), *c.lands).tasks : tt_workspace().tasks;
    ASSERT_EQ(list.size(), before_list.size() + 1);
    const Task& t = list.front();
    // The whole record is compared, so a field that was answered but not saved, or saved but not
    // answered, shows up here.
    EXPECT_EQ(answer, "ok " + tt_task_json(t)) << "the answer is the task as saved";
    EXPECT_EQ(t.id.size(), 8u);
    // Lower-case hexadecimal digits only: '7' and 'c' pass, 'C' fails on isupper and 'g' on
    // isxdigit.
    EXPECT_TRUE(std::all_of(t.id.begin(), t.id.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }));
    const std::vector<std::string> ids = tt_ids(list);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), t.id), 1);
    // The blanks around the title were sent on purpose: it is trimmed before it is stored.
    EXPECT_EQ(t.title, "Fix the build");
    EXPECT_EQ(t.details, "d");
    EXPECT_EQ(t.project_id, c.lands);
    EXPECT_EQ(t.status, workspace::TaskStatus::todo);
    // A new task gets its place at the front from the list itself and carries no order value until
    // a reorder gives it one.
    EXPECT_EQ(t.order, std::nullopt);
    EXPECT_EQ(t.agent_id, std::nullopt);
    // The cast cuts off the fraction, so a task made within the same second still passes: a start
    // at 100.9 s gives the bound 100. The 60 seconds above it leave room for a slow run.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(t.created_at, seconds);
    EXPECT_LE(t.created_at, seconds + 60);
    ASSERT_EQ(t.attachments.size(), 2u);
    EXPECT_EQ(t.attachments[1].path, gone) << "paths are stored as given";
    EXPECT_EQ(tt_ids(std::vector<Task>(list.begin() + 1, list.end())), tt_ids(before_list));
  }
}

// ---- refusals of add and update ---------------------------------------------------------

TEST(TaskBodies, RefusalsLeaveTheFileAndTheMemoryAlone) {
  // All the cases share one world and one pair of snapshots. That works only because no refusal
  // may change anything; the first one that did would fail its own checks.
  TaskWorld w;
  const fs::path inside = w.file(w.root / "in.png");
  const fs::path nested = w.file(w.root / "sub/deep.png");
  const fs::path away = w.file(w.outside / "away.png");
  // Two kinds of link with different refusals: a link that is itself the named file is refused as
  // a symlink, while a file reached through a linked folder is refused as outside the root.
  fs::create_symlink(away, w.root / "link.png");
  fs::create_directory_symlink(w.outside, w.root / "out");
  w.file(w.root / ".dot.png");
  const std::string r = w.root.string();
  const std::string title120(120, 'x');
  // The same number of characters as `title120` but twice the bytes, so a limit counted in bytes
  // would refuse it.
  std::string scalars120;
  for (int i = 0; i < 120; ++i) scalars120 += "\xc3\xa9";  // 120 scalar values, 240 bytes
  // `want` is the complete answer. `logged` is compared with the end of the log line, so the page
  // gets one general error while the log tells which check refused the path.
  struct Case {
    const char* command;
    std::string args;
    std::string want;
    const char* logged;  // the refusal's reason, or null
  };
  const std::string attach = R"(,"attachments":)";
  // Where a request breaks two rules, the answer shows which one is checked first. For an unknown
  // project with a bad path, an add reports the path and an update reports the project. One bad
  // path refuses the whole list, as the row with a good file followed by .dot.png shows.
  const std::vector<Case> cases = {
      {"task_add", R"({"title":" \t ","details":"","attachments":[]})", "err task title cannot be empty", nullptr},
      {"task_add", R"({"title":")" + title120 + "y" + R"(","details":"","attachments":[]})",
       "err task title is too long", nullptr},
      {"task_update", R"({"taskId":"r1","title":"","details":"","attachments":[]})", "err task title cannot be empty",
       nullptr},
      {"task_add", R"({"title":"t","details":"")" + attach + tt_attachments_json({nested.string()}) + "}",
       "err attachmentPathInvalid", "reason=outsideRoot"},
      {"task_add", R"({"title":"t","details":"")" + attach + tt_attachments_json({r + "/../elsewhere/away.png"}) + "}",
       "err attachmentPathInvalid", "reason=outsideRoot"},
      {"task_add", R"({"title":"t","details":"")" + attach + tt_attachments_json({r + "/out/away.png"}) + "}",
       "err attachmentPathInvalid", "reason=outsideRoot"},
      {"task_add", R"({"title":"t","details":"")" + attach + tt_attachments_json({r + "/link.png"}) + "}",
       "err attachmentPathInvalid", "reason=symlink"},
      {"task_add", R"({"title":"t","details":"")" + attach + tt_attachments_json({r + "/sub"}) + "}",
       "err attachmentPathInvalid", "reason=notAFile"},
      {"task_add", R"({"title":"t","details":"")" + attach + tt_attachments_json({inside.string(), r + "/.dot.png"}) +
                       "}",
       "err attachmentPathInvalid", "reason=outsideRoot"},
      {"task_add", R"({"title":"t","details":"")" + attach + tt_attachments_json({"in.png"}) + "}",
       "err attachmentPathInvalid", "reason=outsideRoot"},
      // The paths are checked before the project is looked up.
      {"task_add",
       R"({"projectId":"nope","title":"t","details":"")" + attach + tt_attachments_json({nested.string()}) + "}",
       "err attachmentPathInvalid", "reason=outsideRoot"},
      {"task_add", R"({"projectId":"nope","title":"t","details":"","attachments":[]})", "err project not found",
       nullptr},
      // An update looks the project up first, then the paths, then the task.
      {"task_update",
       R"({"projectId":"nope","taskId":"t1","title":"t","details":"")" + attach + tt_attachments_json({nested.string()}) +
           "}",
       "err project not found", nullptr},
      {"task_update", R"({"taskId":"zz","title":"t","details":"")" + attach + tt_attachments_json({nested.string()}) + "}",
       "err attachmentPathInvalid", "reason=outsideRoot"},
      {"task_update", R"({"taskId":"zz","title":"t","details":"")" + attach + tt_attachments_json({inside.string()}) + "}",
       "err task not found", nullptr},
      // t1 lives in p1, not in the workspace's own list.
      {"task_update", R"({"taskId":"t1","title":"t","details":"","attachments":[]})", "err task not found", nullptr},
      {"task_update", R"({"projectId":"p2","taskId":"t1","title":"t","details":"","attachments":[]})",
       "err task not found", nullptr},
      // Argument errors come before anything else.
      {"task_add", R"({"projectId":"nope","details":"","attachments":[]})",
       "err invalid args `title` for command `task_add`: command task_add missing required key title", nullptr},
      {"task_update", R"({"title":"t","details":"","attachments":[]})",
       "err invalid args `taskId` for command `task_update`: command task_update missing required key taskId", nullptr},
  };
  const std::string memory = w.refreshed_memory();
  const ino_t file = w.inode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Captured anew for each case, so the counts below cover that one call only.
    testing_support::LogCapture logs;
    EXPECT_EQ(w.call(c.command, c.args), c.want);
    const auto refused = logs.matching("WARN attachments.path_refused");
    if (c.logged) {
      // ASSERT, since the next line reads the first element.
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_TRUE(refused[0].ends_with(c.logged)) << refused[0];
    } else {
      // A refusal for any other reason must not be logged as a refused path.
      EXPECT_TRUE(refused.empty());
    }
    EXPECT_EQ(w.inode(), file);
    EXPECT_EQ(w.memory(), memory);
  }
  // The limits themselves pass.
  for (const std::string& title : {title120, scalars120}) {
    // Runs after the loop because these calls do save: they replace the file and change the
    // memory, and the snapshots taken above would no longer match.
    EXPECT_TRUE(w.call("task_add", R"({"title":")" + title + R"(","details":"","attachments":[]})").starts_with("ok "));
  }
  // Several refused paths led to this file, directly or through a link, and none of them may have
  // touched it.
  EXPECT_TRUE(fs::exists(away));
}

// ---- task_update ------------------------------------------------------------------------

TEST(TaskUpdate, ReplacesTheFieldsAndDeletesTheFilesTakenOff) {
  // `project` goes into the request, while `in` tells the test where to find the task; the two
  // must name the same project.
  struct Case {
    const char* name;
    std::string project;  // the projectId member
    std::string id;
    std::optional<std::string> in;  // the project that holds the task
  };
  const Case cases[] = {
      {"own list", "", "r1", std::nullopt},
      {"a project's", R"("projectId":"p1",)", "t2", "p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskWorld w;
    // The task has a file it keeps, one it loses, and one in a subfolder that
    // no longer passes the check but stays accepted because the task had it.
    const fs::path keep = w.file(w.root / "keep.png");
    // The only file that may be deleted: the task has it now, the update leaves it out, and it
    // lies directly in the attachment folder.
    const fs::path lose = w.file(w.root / "lose.png");
    const fs::path nested = w.file(w.root / "sub/old.png");
    const fs::path added = w.file(w.root / "added.png");
    const fs::path stray = w.file(w.outside / "stray.png");  // taken off, but outside the folders
    auto ws = tt_workspace();
    // A reference into `ws`, so the attachments set below become part of what is written. `task`
    // and `list` stay valid afterwards and serve as the expected values for the fields the update
    // must keep.
    auto& list = c.in ? ws.projects[*c.in == "p1" ? 0 : 1].tasks : ws.tasks;
    auto task = std::find_if(list.begin(), list.end(), [&](const Task& t) { return t.id == c.id; });
    task->attachments = {tt_attachment(1, keep.string()), tt_attachment(2, lose.string()),
                         tt_attachment(3, nested.string()), tt_attachment(4, stray.string())};
    // Replaces the file the constructor wrote and restarts the save count.
    w.write(ws);
    testing_support::LogCapture logs;
    const std::string answer =
        w.call("task_update", "{" + c.project + R"("taskId":")" + c.id + R"(","title":" New ","details":"nd",)" +
                                  R"("attachments":)" + tt_attachments_json({nested.string(), keep.string(), added.string()}) +
                                  "}");
    ASSERT_TRUE(answer.starts_with("ok ")) << answer;
    EXPECT_TRUE(w.saved_once());
    const auto got = w.read();
    const auto& got_list = c.in ? tt_project(got, *c.in).tasks : got.tasks;
    EXPECT_EQ(tt_ids(got_list), tt_ids(list)) << "the task keeps its place";
    const Task& t = *std::find_if(got_list.begin(), got_list.end(), [&](const Task& x) { return x.id == c.id; });
    EXPECT_EQ(answer, "ok " + tt_task_json(t));
    EXPECT_EQ(t.title, "New");
    EXPECT_EQ(t.details, "nd");
    // The request carries no order, creation time or status, so an update has to keep them from
    // the stored task; here the order is 5 for r1 and 20 for t2.
    EXPECT_EQ(t.order, task->order);
    EXPECT_EQ(t.created_at, task->created_at);
    EXPECT_EQ(t.project_id, task->project_id);
    ASSERT_EQ(t.attachments.size(), 3u);
    // nested was third before and was sent first, so the stored list follows the request's order,
    // not the old one.
    EXPECT_EQ(t.attachments[0].path, nested.string());
    EXPECT_FALSE(fs::exists(lose)) << "taken off: deleted after the save";
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_TRUE(fs::exists(added));
    EXPECT_TRUE(fs::exists(stray)) << "a refused deletion does not change the answer";
    // Exactly one refusal, for stray.png. The paths that are still listed are not offered for
    // deletion, and lose.png was not refused.
    EXPECT_EQ(logs.matching("WARN attachments.delete_refused reason=outsideRoot").size(), 1u);
  }
}

// ---- holds of saved images ----------------------------------------------------------------

// An image saved from the page is held against the sweeps until a task that
// references it is saved; a refused save keeps it held.
TEST(TaskBodies, ASavedTaskReleasesTheHoldsOfItsImages) {
  TaskWorld w;
  // The holds exist twice, as a set in memory and as this list on disk, and the steps below check
  // that both change together.
  const fs::path holds_file = w.root / ".holds/com.vantory.json";
  const auto save_image = [&] {
    std::string answer = w.call("save_task_image", R"({"bytes":[137,80,78,71]})");
    EXPECT_TRUE(answer.starts_with("ok \"") && answer.ends_with('"')) << answer;
    // Cuts the path out of an answer of the form: ok "path". The first 4 characters and the
    // closing quote go, so 7 characters as in ok "/a" leave the 2 of /a. The length check keeps
    // the unsigned subtraction from wrapping on a short answer.
    return answer.size() > 5 ? answer.substr(4, answer.size() - 5) : answer;
  };
  const std::string a = save_image(), b = save_image();
  // Copies the set while the mutex is held, so the comparison works on its own copy after the lock
  // is released.
  const auto held = [&] {
    std::lock_guard lock(w.state->attachment_holds.mutex);
    return w.state->attachment_holds.paths;
  };
  // Reads the file again on each call, so it shows the state after the latest step.
  const auto listed = [&] { return store_testing::slurp(holds_file).value_or("<none>"); };
  ASSERT_EQ(held(), (std::set<std::string>{a, b}));
  const std::string both = listed();
  ASSERT_NE(both.find(a), std::string::npos) << both;

  struct Step {
    const char* command;
    std::string args;
    bool refused;                     // the save is refused
    std::set<std::string> held_after;
  };
  const std::string attach = R"(,"attachments":)";
  // The steps build on each other in one world. The same two requests are first refused and then
  // saved, so only the outcome of the save can explain the difference: the held set goes {a, b},
  // {a, b}, {b}, {}.
  const Step steps[] = {
      {"task_add", R"({"title":"t","details":"")" + attach + tt_attachments_json({a}) + "}", true, {a, b}},
      {"task_update", R"({"taskId":"r1","title":"t","details":"")" + attach + tt_attachments_json({b}) + "}", true,
       {a, b}},
      {"task_add", R"({"title":"t","details":"")" + attach + tt_attachments_json({a}) + "}", false, {b}},
      {"task_update", R"({"taskId":"r1","title":"t","details":"")" + attach + tt_attachments_json({b}) + "}", false,
       {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command + (step.refused ? std::string(" refused") : std::string()));
    if (step.refused) {
      // The backup file is the switch: while it has a newer schema, saves are refused, and
      // removing it lets them through again. Removing a file that is already gone is not an error.
      w.refuse_saves();
    } else {
      fs::remove(w.home.backup());
    }
    const std::string before = listed();
    const std::string answer = w.call(step.command, step.args);
    EXPECT_EQ(answer.starts_with("ok "), !step.refused) << answer;
    EXPECT_EQ(held(), step.held_after);
    if (step.refused) {
      EXPECT_EQ(listed(), before) << "nothing republished";
      continue;
    }
    // the file lists exactly the paths still held
    EXPECT_EQ(listed().find(a) != std::string::npos, step.held_after.contains(a)) << listed();
    EXPECT_EQ(listed().find(b) != std::string::npos, step.held_after.contains(b)) << listed();
  }
  // When the last hold is released the file stays and holds an empty list.
  EXPECT_EQ(listed(), R"({"paths":[]})");
  // Releasing a hold only ends the protection against the sweeps; the images now belong to the
  // saved tasks.
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
}

// ---- task_remove -------------------------------------------------------------------------

TEST(TaskRemove, RemovesTheFirstMatchAndSavesInEveryCase) {
  struct Case {
    const char* name;
    std::string args;
    std::string want;
    std::vector<std::string> root, p1;  // the lists' ids afterwards
    bool saved;
    bool files_deleted;  // r1's two attachment files
  };
  // The ids of both lists when nothing is removed, used by the rows that must leave a list as it
  // was.
  const std::vector<std::string> root = {"r1", "r2"}, p1 = {"t1", "t2"};
  // Only the list the request names is searched, so t1 without its project and r1 under p1 both
  // remove nothing. That still answers "ok null" and saves, like an unknown id. An unknown project
  // is an error and returns before the save.
  const Case cases[] = {
      {"own list", R"({"taskId":"r1"})", "ok null", {"r2"}, p1, true, true},
      {"own list, null project", R"({"projectId":null,"taskId":"r1"})", "ok null", {"r2"}, p1, true, true},
      {"a project's", R"({"projectId":"p1","taskId":"t1"})", "ok null", root, {"t2"}, true, false},
      {"unknown task", R"({"taskId":"zz"})", "ok null", root, p1, true, false},
      {"a project's task without its project", R"({"taskId":"t1"})", "ok null", root, p1, true, false},
      {"r1 under a project", R"({"projectId":"p1","taskId":"r1"})", "ok null", root, p1, true, false},
      {"unknown project", R"({"projectId":"nope","taskId":"r1"})", "err project not found", root, p1, false, false},
      {"no task id", R"({"projectId":"p1"})",
       "err invalid args `taskId` for command `task_remove`: command task_remove missing required key taskId", root,
       p1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskWorld w;
    const fs::path a = w.file(w.root / "a.png");
    const fs::path b = w.file(w.root / "b.png");
    const fs::path other = w.file(w.root / "other.png");
    auto ws = tt_workspace();
    const fs::path away = w.file(w.outside / "away.png");
    // The outside path stands between the two that may be deleted, so b.png is gone only if the
    // deletion goes on after a refused path.
    ws.tasks[0].attachments = {tt_attachment(1, a.string()), tt_attachment(2, away.string()),
                               tt_attachment(3, b.string())};
    ws.projects[0].tasks[0].attachments = {tt_attachment(1, other.string())};  // t1's: a task outside the removal
    w.write(ws);
    // Taken after the test's own write, which may have given the file another inode.
    const ino_t file = w.inode();
    testing_support::LogCapture logs;
    EXPECT_EQ(w.call("task_remove", c.args), c.want);
    const auto got = w.read();
    EXPECT_EQ(tt_ids(got.tasks), c.root);
    EXPECT_EQ(tt_ids(tt_project(got, "p1").tasks), c.p1);
    if (c.saved) {
      EXPECT_TRUE(w.saved_once());
    } else {
      EXPECT_EQ(w.inode(), file);
    }
    EXPECT_EQ(fs::exists(a), !c.files_deleted);
    EXPECT_EQ(fs::exists(b), !c.files_deleted);
    // One side is made a std::string so that the texts are compared; two char pointers would be
    // compared by address.
    EXPECT_EQ(fs::exists(other), c.name != std::string("a project's")) << "t1's own file goes with t1";
    EXPECT_TRUE(fs::exists(away)) << "only files inside the attachment folders are deleted";
    EXPECT_EQ(logs.matching("WARN attachments.delete_refused reason=outsideRoot").size(), c.files_deleted ? 1u : 0u)
        << testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.matching("attachments.delete_failed").empty());
  }
}

// ---- task_start ----------------------------------------------------------------------------

TEST(TaskStart, TheProjectsTaskGoesInProgressWithItsAgentAndIsSaved) {
  struct Case {
    const char* name;
    std::string args;
    bool started;       // t2 of p1 is in progress with a9 afterwards
    std::string want;   // the answer, when not started
  };
  // The task must be in the list of the project named in the request: t3 of p2 and r1 of the
  // workspace's own list are both "not found" under p1, although they exist.
  const Case cases[] = {
      {"t2 of p1, its earlier agent replaced", R"({"projectId":"p1","taskId":"t2","agentId":"a9"})", true, ""},
      {"unknown project", R"({"projectId":"nope","taskId":"t2","agentId":"a9"})", false, "err project not found"},
      {"a task of another project", R"({"projectId":"p1","taskId":"t3","agentId":"a9"})", false,
       "err task not found"},
      {"a task of the workspace's own list", R"({"projectId":"p1","taskId":"r1","agentId":"a9"})", false,
       "err task not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskWorld w;
    auto ws = tt_workspace();
    // t2 already has an agent and an attachment, so the test shows that the first is replaced and
    // the second is kept.
    ws.projects[0].tasks[1].agent_id = "a0";
    ws.projects[0].tasks[1].attachments = {tt_attachment(1, w.file(w.root / "a.png").string())};
    w.write(ws);
    const std::string memory = w.refreshed_memory();
    // A copy, and the workspace's lock is released at the end of this statement. Keeping the lock
    // through the call would block the command, which needs the same workspace.
    workspace::Workspace want = *w.state->store().workspace.lock();
    const ino_t file = w.inode();
    const std::string answer = w.call("task_start", c.args);
    if (!c.started) {
      EXPECT_EQ(answer, c.want);
      EXPECT_EQ(w.inode(), file);
      EXPECT_EQ(w.text(), w.written);
      EXPECT_EQ(w.memory(), memory);
      continue;
    }
    // The expected workspace is the copy with just these two fields changed. Comparing it whole,
    // in the file and in memory, catches a change to any other task or project.
    Task& t2 = want.projects[0].tasks[1];
    t2.status = workspace::TaskStatus::inprogress;
    t2.agent_id = "a9";
    EXPECT_EQ(answer, "ok " + tt_task_json(t2));
    EXPECT_TRUE(w.saved_once());
    EXPECT_EQ(tt_encode(w.read()), tt_encode(want)) << "only t2 changes";
    EXPECT_EQ(w.memory(), tt_encode(want));
  }
}

// ---- task_reorder -------------------------------------------------------------------------

TEST(TaskReorder, OrdersCountDownAcrossEveryList) {
  struct Case {
    const char* ordered;
    // order afterwards of t1, t2, t3, r1, r2 (before: 10, 20, none, 5, none)
    std::optional<std::int64_t> t1, t2, t3, r1, r2;
  };
  const std::optional<std::int64_t> none;
  // Position i of n ids gets the order n - i, so the first id gets the highest number. For
  // ["t3","t1","t2"] that is 3, 2, 1. For ["r1","t2","r1"], r1 gets 3, t2 gets 2, then r1 is
  // overwritten with 1. In ["zz","r1"] the unknown id uses up 2 and r1 gets 1.
  const Case cases[] = {
      {R"(["t3","t1","t2"])", 2, 1, 3, 5, none},
      {R"(["r2","t3","r1","t1"])", 1, 20, 3, 2, 4},  // the projects' tasks and the workspace's own in one call
      {R"(["zz","r1"])", 10, 20, none, 1, none},     // an unknown id still takes its position
      {R"(["r1","t2","r1"])", 10, 2, none, 1, none},  // listed twice: the later position stays
      {R"([])", 10, 20, none, 5, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ordered);
    TaskWorld w;
    EXPECT_EQ(w.call("task_reorder", std::string(R"({"orderedIds":)") + c.ordered + "}"), "ok null");
    EXPECT_TRUE(w.saved_once()) << "saved, even when nothing changed";
    const auto got = w.read();
    EXPECT_EQ(tt_project(got, "p1").tasks[0].order, c.t1);
    EXPECT_EQ(tt_project(got, "p1").tasks[1].order, c.t2);
    EXPECT_EQ(tt_project(got, "p2").tasks[0].order, c.t3);
    EXPECT_EQ(got.tasks[0].order, c.r1);
    EXPECT_EQ(got.tasks[1].order, c.r2);
  }
}

// The search goes through the projects' lists before the workspace's own, so p2's t3 is the one
// found. It is alone in the request and gets 1 - 0 = 1; the task of the same id in the own list
// keeps having no order.
TEST(TaskReorder, AnIdInTwoListsIsTheFirstProjectsTask) {
  TaskWorld w;
  auto ws = tt_workspace();
  ws.tasks[1].id = "t3";  // the workspace's own list and p2 both hold a t3
  w.write(ws);
  EXPECT_EQ(w.call("task_reorder", R"({"orderedIds":["t3"]})"), "ok null");
  const auto got = w.read();
  EXPECT_EQ(tt_project(got, "p2").tasks[0].order, 1);
  EXPECT_EQ(got.tasks[1].order, std::nullopt);
}

// ---- task_assign_project --------------------------------------------------------------------

TEST(TaskAssignProject, MovesATaskOfTheOwnListToTheFrontOfTheProject) {
  // "moved" stands in for the answer because the expected text is the moved task's record, which
  // is built from the file after the call.
  struct Case {
    const char* args;
    std::string want;  // "moved" for the moved task's record
    std::vector<std::string> root, p2;
  };
  const std::vector<std::string> root = {"r1", "r2"}, p2 = {"t3"};
  // The project is looked up before the task, so a request with both unknown reports the project.
  // The search for the task covers only the workspace's own list, which is why t1 of p1 is not
  // found. A moved task goes in front of t3, not behind it.
  const Case cases[] = {
      {R"({"taskId":"r1","projectId":"p2"})", "moved", {"r2"}, {"r1", "t3"}},
      {R"({"taskId":"t1","projectId":"p2"})", "err task not found", root, p2},  // already in a project
      {R"({"taskId":"zz","projectId":"p2"})", "err task not found", root, p2},
      {R"({"taskId":"r1","projectId":"nope"})", "err project not found", root, p2},
      {R"({"taskId":"zz","projectId":"nope"})", "err project not found", root, p2},
      {R"({"taskId":"r1"})",
       "err invalid args `projectId` for command `task_assign_project`: command task_assign_project missing required "
       "key projectId",
       root, p2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TaskWorld w;
    const ino_t file = w.inode();
    const std::string answer = w.call("task_assign_project", c.args);
    const auto got = w.read();
    EXPECT_EQ(tt_ids(got.tasks), c.root);
    EXPECT_EQ(tt_ids(tt_project(got, "p2").tasks), c.p2);
    // p1 is neither source nor target in any row, so its list has to stay the same throughout.
    EXPECT_EQ(tt_ids(tt_project(got, "p1").tasks), (std::vector<std::string>{"t1", "t2"}));
    if (c.want == "moved") {
      const Task& moved = tt_project(got, "p2").tasks.front();
      EXPECT_EQ(answer, "ok " + tt_task_json(moved));
      EXPECT_EQ(moved.project_id, "p2");
      EXPECT_EQ(moved.order, 5) << "its other fields stay";
      EXPECT_EQ(moved.title, "title r1");
      EXPECT_EQ(moved.created_at, 1700000000);
      EXPECT_TRUE(w.saved_once());
    } else {
      EXPECT_EQ(answer, c.want);
      // These refusals return before the save, so the file must not have been replaced at all.
      EXPECT_EQ(w.inode(), file);
    }
  }
}

// ---- refused saves ------------------------------------------------------------------------

TEST(TaskCommands, ARefusedSaveChangesNothingAnywhere) {
  struct Case {
    const char* command;
    const char* args;
  };
  // Every request here gets as far as the save, even the removal of the unknown zz, which saves
  // without a match. The reorder touches r2 and t3, which have no order, and t1, which has 10, so
  // putting things back has to restore an absent value as well as a number.
  const Case cases[] = {
      {"task_add", R"({"title":"t","details":"","attachments":[]})"},
      {"task_add", R"({"projectId":"p1","title":"t","details":"","attachments":[]})"},
      {"task_update", R"({"projectId":"p1","taskId":"t1","title":"t","details":"","attachments":[]})"},
      {"task_update", R"({"taskId":"r1","title":"t","details":"","attachments":[]})"},
      {"task_remove", R"({"taskId":"r1"})"},
      {"task_remove", R"({"taskId":"zz"})"},
      {"task_reorder", R"({"orderedIds":["r2","t3","t1"]})"},
      {"task_assign_project", R"({"taskId":"r1","projectId":"p1"})"},
      {"task_start", R"({"projectId":"p1","taskId":"t1","agentId":"a1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    TaskWorld w;
    const fs::path a = w.file(w.root / "a.png");
    const fs::path b = w.file(w.root / "b.png");
    auto ws = tt_workspace();
    // r1 and t1 each own a file that a removal or an update to an empty list would delete. The
    // files must outlive a refused save, since the workspace on disk still refers to them.
    ws.tasks[0].attachments = {tt_attachment(1, a.string())};
    ws.projects[0].tasks[0].attachments = {tt_attachment(1, b.string())};
    w.write(ws);
    // Comes after the test's own write and before the snapshot, so the memory is compared under
    // the same conditions the command meets.
    w.refuse_saves();
    const std::string memory = w.refreshed_memory();
    EXPECT_EQ(w.call(c.command, c.args), "err workspaceNewerSchema");
    // The text is compared with what the test wrote, so this also catches a file that was changed
    // in place.
    EXPECT_EQ(w.text(), w.written);
    EXPECT_EQ(w.memory(), memory) << "the refused change must not wait in memory for the next save";
    EXPECT_TRUE(fs::exists(a)) << "no file goes without a saved removal";
    EXPECT_TRUE(fs::exists(b));
  }
}

}  // namespace tasks_test
