// The orphan clone and cache commands through the dispatcher, in a HOME of
// the test's own: the byte-exact look-up of a listed orphan, the clones that
// are never deleted (outside ~/.vantory/projects, a live agent's), a removal
// that takes the orphan off the list, the processes a removal ends and the
// second look it takes, and the cache reclaim against a real
// tmux server (its own socket folder) whose attached client protects the
// caches.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/clones/removal/folder_holders/test_processes.hpp"
#include "agents-plugin/page_commands/content/commands/clone_test_world.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/as_nobody.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace orphans_test {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using namespace std::chrono_literals;
using clone_test::agent;
using clone_test::CloneWorld;
using clone_test::spill;

constexpr const char* kNotFound = "error: orphan clone not found";

std::string path_arg(const std::string& path) { return R"({"path":")" + path + R"("})"; }

// With an orphan list of the test's own.
struct OrphanWorld : CloneWorld {
  void orphans(std::vector<std::string> paths) {
    std::lock_guard lock(state->orphan_clones_mutex);
    state->orphan_clones = std::move(paths);
  }
  std::vector<std::string> listed() {
    std::lock_guard lock(state->orphan_clones_mutex);
    return state->orphan_clones;
  }
};

// An orphan's question names what its deletion loses beside its commits:
// every file git does not carry (ignored ones too: no project holds them)
// and the processes still working in it.
TEST(OrphanClones, TheAssessmentNamesTheFilesOnlyTheCloneHoldsAndItsProcesses) {
  OrphanWorld w;
  const fs::path clone = w.root() / "app" / "a2";
  spill(clone / "README", "hello");
  spill(clone / "notes" / "todo.md", "mine");
  spill(clone / ".env.local", "KEY=1");
  ASSERT_EQ(std::system(("cd '" + clone.string() +
                         "' && git init -q && git add README && git -c user.name=t -c user.email=t@e commit -qm init && "
                         "printf '.env.local\\nnotes/\\n' >> .git/info/exclude")
                            .c_str()),
            0);
  w.orphans({clone.string()});
  holders_test::Spawned worker(clone, {"sleep", "600"});

  const std::string answer = w.call("orphan_close_assessment", path_arg(clone.string()));
  const boost::json::value a = boost::json::parse(answer);
  std::vector<std::string> files;
  for (const auto& f : a.at("localFiles").as_array()) files.emplace_back(f.at("file").as_string());
  EXPECT_EQ(files, (std::vector<std::string>{".env.local", "notes/todo.md"})) << answer;
  EXPECT_EQ(a.at("localFiles").as_array()[0].at("kind").as_string(), "added");
  bool named = false;
  for (const auto& p : a.at("processes").as_array()) {
    named = named || p.at("pid").to_number<std::int64_t>() == worker.pid();
  }
  EXPECT_TRUE(named) << answer;
  EXPECT_FALSE(a.at("processScanIncomplete").as_bool()) << answer;
  EXPECT_TRUE(fs::exists(clone / "notes" / "todo.md")) << "an assessment deletes nothing";
}

// The process a working orphan's question names, by pid and start time.
std::optional<std::string> named_process(const std::string& assessment, pid_t pid) {
  const boost::json::value a = boost::json::parse(assessment);
  for (const auto& p : a.at("processes").as_array()) {
    if (p.at("pid").to_number<std::int64_t>() == pid)
      return R"({"pid":)" + std::to_string(pid) + R"(,"start":")" + std::string(p.at("start").as_string()) + R"("})";
  }
  return std::nullopt;
}

// Deleting an orphan ends the processes its question named and no other,
// and once nothing works in it looks again: a file written after the
// question said nothing would be lost keeps the folder. Each refusal leaves
// the folder and the list as they were.
TEST(OrphanClones, TheDeletionEndsWhatItsQuestionNamedAndLooksAgainFirst) {
  OrphanWorld w;
  const fs::path origin = w.home.path() / "origin.git";
  const fs::path clone = w.root() / "app" / "a3";
  ASSERT_EQ(std::system(("git init -q --bare '" + origin.string() + "' && git clone -q '" + origin.string() + "' '" +
                         clone.string() + "' 2>/dev/null && cd '" + clone.string() +
                         "' && echo hi > README && git add README && git -c user.name=t -c user.email=t@e commit -qm "
                         "init && git push -q origin HEAD 2>/dev/null")
                            .c_str()),
            0);
  w.orphans({clone.string()});
  const auto args = [&](bool no_loss, const std::string& processes) {
    return R"({"path":")" + clone.string() + R"(","assessedNoLoss":)" + (no_loss ? "true" : "false") +
           R"(,"processes":[)" + processes + "]}";
  };

  holders_test::Spawned worker(clone, {"sleep", "600"});
  const std::string asked = w.call("orphan_close_assessment", path_arg(clone.string()));
  EXPECT_NE(asked.find(R"("localFiles":[])"), std::string::npos) << asked;
  EXPECT_EQ(asked.find(R"("case":"onlyLocal")"), std::string::npos) << asked;
  const auto named = named_process(asked, worker.pid());
  ASSERT_TRUE(named) << asked;
  spill(clone / "later.txt", "written while the question was open\n");

  testing_support::LogCapture logs;
  EXPECT_EQ(w.call("orphan_clone_remove", args(true, *named)), "error: workChanged");
  EXPECT_EQ(logs.matching("WARN orphan_clone_remove refused path=" + enginelog::value(clone.string()) +
                          " reason=workChanged")
                .size(),
            1u);
  EXPECT_EQ(testing_support::slurp(clone / "later.txt"), "written while the question was open\n");
  EXPECT_TRUE(testing_support::eventually([&] { return worker.ended(); }, 10s)) << "the named process ended";

  // a process the question did not name keeps the folder, and goes on
  holders_test::Spawned other(clone, {"sleep", "600"});
  EXPECT_EQ(w.call("orphan_clone_remove", args(false, "")), "error: folderInUse");
  EXPECT_FALSE(other.ended());
  EXPECT_TRUE(fs::exists(clone / "later.txt"));
  EXPECT_EQ(w.listed(), std::vector<std::string>{clone.string()});

  // named, and the loss accepted: it ends, and the folder goes
  const auto again = named_process(w.call("orphan_close_assessment", path_arg(clone.string())), other.pid());
  ASSERT_TRUE(again);
  EXPECT_EQ(w.call("orphan_clone_remove", args(false, *again)), "null");
  EXPECT_TRUE(testing_support::eventually([&] { return other.ended(); }, 10s));
  EXPECT_FALSE(fs::exists(clone));
  EXPECT_TRUE(w.listed().empty());
}

TEST(OrphanClones, LookupRemovalAndTheClonesNeverDeleted) {
  OrphanWorld w;
  testing_support::LogCapture logs;
  const fs::path clone = w.root() / "app" / "a1";
  spill(clone / "new.txt", "work");
  ASSERT_EQ(std::system(("git -C '" + clone.string() + "' init -q").c_str()), 0);
  const fs::path live = w.root() / "app" / "live";
  spill(live / "f", "x");
  const fs::path outside = w.home.path() / "elsewhere" / "x";
  spill(outside / "f", "x");
  const fs::path escaping = w.root() / "app" / ".." / ".." / "escape";
  spill(w.home.path() / ".vantory" / "escape" / "f", "x");
  const fs::path lone = w.root() / "solo" / "a9";
  spill(lone / "f", "x");
  w.orphans({clone.string(), live.string(), outside.string(), escaping.string(), lone.string()});
  w.agents({agent("live-agent", live)});

  // the listing leaves out the live clone (logged) and keeps it in the list
  EXPECT_EQ(w.call("orphan_clones_list", "{}"),
            R"([{"path":")" + clone.string() + R"(","name":"a1"},{"path":")" + outside.string() +
                R"(","name":"x"},{"path":")" + escaping.string() + R"(","name":"escape"},{"path":")" + lone.string() +
                R"(","name":"a9"}])");
  EXPECT_EQ(logs.matching("WARN orphan_suppressed_live path=" + enginelog::value(live.string())).size(), 1u);
  EXPECT_EQ(w.listed().size(), 5u);

  struct Refusal {
    std::string command;
    std::string path;
    std::string log;  // a line that must have been written; "" for none
  };
  const Refusal refusals[] = {
      {"orphan_close_assessment", clone.string() + "/", ""},  // not its listed form
      {"orphan_clone_remove", clone.string() + "/", ""},
      {"orphan_close_assessment", (w.root() / "app" / "never-listed").string(), ""},
      {"orphan_clone_remove", outside.string(), ""},
      {"orphan_clone_remove", escaping.string(), ""},
      {"orphan_close_assessment", live.string(),
       "[vantory] WARN orphan_suppressed_live path=" + enginelog::value(live.string())},
      {"orphan_clone_remove", live.string(),
       "[vantory] WARN orphan_suppressed_live path=" + enginelog::value(live.string()) +
           " (refused delete: now a live agent's clone)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.command + " " + r.path);
    logs.take();
    EXPECT_EQ(w.call(r.command, path_arg(r.path)), kNotFound);
    if (!r.log.empty()) {
      EXPECT_EQ(logs.lines(), std::vector<std::string>{r.log});
    }
  }
  for (const fs::path& kept : {clone, live, outside, w.home.path() / ".vantory" / "escape"})
    EXPECT_TRUE(fs::exists(kept / (kept == clone ? "new.txt" : "f"))) << kept;
  EXPECT_EQ(w.listed().size(), 5u);

  const std::string assessed = w.call("orphan_close_assessment", path_arg(clone.string()));
  EXPECT_TRUE(assessed.starts_with(R"({"case":"onlyLocal",)")) << assessed;
  EXPECT_NE(assessed.find(R"("dirty":true)"), std::string::npos) << assessed;
  EXPECT_TRUE(fs::exists(clone / "new.txt")) << "an assessment deletes nothing";

  logs.take();
  EXPECT_EQ(w.call("orphan_clone_remove", path_arg(clone.string())), "null");
  EXPECT_FALSE(fs::exists(clone));
  EXPECT_TRUE(fs::exists(live)) << "the project's clone folder still holds a clone";
  EXPECT_EQ(logs.matching("INFO orphan_clone_removed path=" + enginelog::value(clone.string())).size(), 1u);
  EXPECT_EQ(w.call("orphan_clone_remove", path_arg(clone.string())), kNotFound);
  EXPECT_EQ(w.call("orphan_close_assessment", path_arg(clone.string())), kNotFound);
  EXPECT_EQ(w.call("orphan_clones_list", "{}").find("\"a1\""), std::string::npos);

  // the last clone of a project's folder takes the emptied folder with it
  EXPECT_EQ(w.call("orphan_clone_remove", path_arg(lone.string())), "null");
  EXPECT_FALSE(fs::exists(lone.parent_path()));
  EXPECT_TRUE(fs::exists(w.root()));
  EXPECT_EQ(w.listed(), (std::vector<std::string>{live.string(), outside.string(), escaping.string()}));
}

TEST(OrphanClones, ErrorsOfTheFrameAndTheHome) {
  OrphanWorld w;
  const fs::path clone = w.root() / "app" / "a1";
  spill(clone / "f", "x");
  w.orphans({clone.string()});
  {
    EnvGuard no_home{EnvGuard::Unprefixed{}, "HOME", std::nullopt};
    EXPECT_EQ(w.call("orphan_clone_remove", path_arg(clone.string())), "error: HOME environment variable is not set");
  }
  EXPECT_TRUE(fs::exists(clone / "f"));
  // An empty or relative HOME would place the projects folder, and a listed
  // relative orphan, against the working folder: here the test's HOME.
  {
    const fs::path was = fs::current_path();
    fs::current_path(w.home.path());
    const std::string relative = (fs::path(".vantory") / "projects" / "app" / "a1").string();
    w.orphans({relative});
    for (const char* home : {"", "."}) {
      SCOPED_TRACE(std::string("HOME=") + home);
      EnvGuard relative_home{EnvGuard::Unprefixed{}, "HOME", std::string(home)};
      EXPECT_EQ(w.call("orphan_clone_remove", path_arg(relative)), "error: HOME is not an absolute path");
    }
    fs::current_path(was);
    w.orphans({clone.string()});
  }
  EXPECT_TRUE(fs::exists(clone / "f"));
  for (const char* command : {"orphan_clone_remove", "orphan_close_assessment", "agent_reclaim_caches"}) {
    SCOPED_TRACE(command);
    const std::string key = std::string(command) == "agent_reclaim_caches" ? "agentId" : "path";
    const std::string missing = w.call(command, "{}");
    EXPECT_TRUE(missing.starts_with("error: ")) << missing;
    EXPECT_NE(missing.find(key), std::string::npos) << missing;
    testing_support::RecordingApp no_state;
    auto c = testing_support::make_call(std::string("plugin:agents|") + command, R"({"path":"x","agentId":"x"})");
    ASSERT_TRUE(gui::dispatch(no_state, c.invocation));
    const auto answer = c.box->wait(20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, std::string(command) + " task failed to join: state not managed for field `state` on command `" +
                                command + "`");
  }
}

// An orphan whose parent folder cannot be written cannot be removed: the
// answer says so, one error line names it, and the list and the folder keep
// it. Permissions bind only a user other than root, so the binary runs this
// again as nobody in a child.
TEST(OrphanClones, AFailedRemovalKeepsTheEntryAndTheFolder) {
  if (std::getenv("VANTORY_TEST_ORPHAN_CHILD")) {
    OrphanWorld w;
    const fs::path clone = w.root() / "app" / "a1";
    spill(clone / "f", "x");
    w.orphans({clone.string()});
    fs::permissions(clone.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    testing_support::LogCapture logs;
    EXPECT_EQ(w.call("orphan_clone_remove", path_arg(clone.string())), "error: failed to remove orphan clone");
    EXPECT_EQ(logs.matching("ERROR orphan_clone_remove failed path=").size(), 1u);
    EXPECT_EQ(logs.matching("ERROR orphan_clone_remove failed path=" + enginelog::value(clone.string()) + " err=")
                  .size(),
              1u);
    EXPECT_EQ(w.listed(), std::vector<std::string>{clone.string()});
    EXPECT_TRUE(fs::is_directory(clone));
    fs::permissions(clone.parent_path(), fs::perms::owner_all);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  const int status = testing_support::rerun_as_nobody("OrphanClones.AFailedRemovalKeepsTheEntryAndTheFolder",
                                                      {{"VANTORY_TEST_ORPHAN_CHILD", "1"}});
  if (status == 127) GTEST_SKIP() << "the test binary is closed to nobody";
  EXPECT_EQ(status, 0) << "the removal as nobody failed";
}

// ---- agent_reclaim_caches ------------------------------------------------------------

// A tmux server of the test's own, and a control-mode client attached to
// one of its sessions for the length of a scope.
struct TmuxServer {
  testing_support::TempDir dir{"vantory-tmux"};
  EnvGuard tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", dir.path().string()};
  ~TmuxServer() { (void)run("kill-server 2>/dev/null"); }
  static int run(const std::string& args) { return std::system(("tmux -L vantory " + args).c_str()); }
  static bool attached(const std::string& session) {
    return run("list-sessions -F '#{session_name} #{session_attached}' 2>/dev/null | grep -qx '" + session +
               " 1'") == 0;
  }
};

struct ControlClient {
  pid_t pid = -1;
  explicit ControlClient(const std::string& session) {
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      const std::string script = "sleep 120 | exec tmux -L vantory -C attach -t '=" + session + "'";
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ControlClient() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

std::size_t reclaim_events(const testing_support::RecordingApp& app) {
  const auto events = app.emitted();
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
    return e.event == "disk:usage-updated" && e.payload == std::optional<std::string>("null");
  }));
}

TEST(AgentReclaimCaches, AttachedTerminalProtectsAndEvictionReports) {
  TmuxServer tmux;
  OrphanWorld w;
  testing_support::LogCapture logs;
  const auto& store = w.store;
  const fs::path clone = w.root() / "app" / "a1";
  spill(clone / "src" / "main.rs", "fn main() {}");
  spill(clone / "target" / "debug" / "app", std::string(1000, 'x'));
  spill(clone / "web" / ".next" / "cache", std::string(234, 'y'));
  const fs::path bare = w.root() / "app" / "a2";
  spill(bare / "README", "r");
  workspace::Agent remote = agent("remote", fs::path("/srv/clones/r"));
  remote.host_id = "h1";
  workspace::Agent in_place = agent("inplace", clone);
  in_place.in_place = true;
  w.agents({agent("a1", clone), agent("a2", bare), remote, in_place, agent("noclone", std::nullopt)});
  w.measured("a1", clone, disk::now_secs());
  w.measured("a2", bare, disk::now_secs());

  const std::string session = workspace::session_name("p1", "a1");
  ASSERT_EQ(TmuxServer::run("new-session -d -s '" + session + "' 'sleep 120'"), 0);
  {
    ControlClient client(session);
    ASSERT_TRUE(testing_support::eventually([&] { return TmuxServer::attached(session); }, 10s));
    EXPECT_EQ(w.call("agent_reclaim_caches", R"({"agentId":"a1"})"),
              "error: This agent's terminal is open, so its caches are protected. They're reclaimed automatically "
              "once it's been idle 3 days.");
    EXPECT_TRUE(fs::exists(clone / "target" / "debug" / "app"));
    EXPECT_TRUE(store->rows().contains("a1"));
    EXPECT_EQ(reclaim_events(w.app), 0u);
  }
  ASSERT_TRUE(testing_support::eventually([&] { return !TmuxServer::attached(session); }, 10s));

  const std::pair<const char*, const char*> refusals[] = {
      {"nobody", "error: agent not found"},
      {"remote", "error: no local build caches to reclaim for this agent"},
      {"inplace", "error: no local build caches to reclaim for this agent"},
      {"noclone", "error: no local build caches to reclaim for this agent"},
  };
  for (const auto& [id, want] : refusals)
    EXPECT_EQ(w.call("agent_reclaim_caches", std::string(R"({"agentId":")") + id + "\"}"), want) << id;
  EXPECT_TRUE(fs::exists(clone / "target")) << "the in-place agent's folder is the same clone, untouched";

  logs.take();
  // the caches in the order the eviction met them
  const std::string reclaimed = w.call("agent_reclaim_caches", R"({"agentId":"a1"})");
  EXPECT_TRUE(reclaimed == R"({"dirs":["target","web/.next"],"estBytes":1234})" ||
              reclaimed == R"({"dirs":["web/.next","target"],"estBytes":1234})")
      << reclaimed;
  EXPECT_FALSE(fs::exists(clone / "target"));
  EXPECT_FALSE(fs::exists(clone / "web" / ".next"));
  EXPECT_TRUE(fs::exists(clone / "src" / "main.rs"));
  EXPECT_FALSE(store->rows().contains("a1"));
  EXPECT_EQ(reclaim_events(w.app), 1u);
  EXPECT_EQ(logs.matching("INFO agent_reclaim_caches agent=a1 dirs=2 est_bytes=1234").size(), 1u);

  // no caches: nothing deleted, the figures still dropped and the page told
  EXPECT_EQ(w.call("agent_reclaim_caches", R"({"agentId":"a2"})"), R"({"dirs":[],"estBytes":0})");
  EXPECT_TRUE(fs::exists(bare / "README"));
  EXPECT_FALSE(store->rows().contains("a2"));
  EXPECT_EQ(reclaim_events(w.app), 2u);
}

TEST(AgentReclaimCaches, WithoutTmuxTheTerminalCountsAsClosed) {
  testing_support::TempDir empty{"vantory-no-tmux"};
  OrphanWorld w;
  const fs::path clone = w.root() / "app" / "a1";
  spill(clone / "__pycache__" / "m.pyc", "12345");
  w.agents({agent("a1", clone)});
  // only the process listing the eviction asks for is on PATH
  fs::create_symlink("/usr/bin/ps", empty.path() / "ps");
  EnvGuard path{EnvGuard::Unprefixed{}, "PATH", empty.path().string()};
  EXPECT_EQ(w.call("agent_reclaim_caches", R"({"agentId":"a1"})"), R"({"dirs":["__pycache__"],"estBytes":5})");
  EXPECT_FALSE(fs::exists(clone / "__pycache__"));
  EXPECT_EQ(reclaim_events(w.app), 1u);
}

}  // namespace orphans_test
