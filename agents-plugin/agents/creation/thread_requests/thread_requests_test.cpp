// The thread requests on real directories: one table of scans through the
// application's opener over the plug-in's state (a real workspace file, a
// git project, agents really added; the session's spawn and send recorded),
// the remote key, the moves into failed/, and the claims between two real
// processes, one of them killed in the middle of an opening.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/agent_creation/creation_test_world.hpp"
#include "agents-plugin/agents/creation/thread_requests/claims.hpp"
#include "agents-plugin/agents/creation/thread_requests/origin.hpp"
#include "agents-plugin/agents/creation/thread_requests/scan.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

// POSIX leaves this declaration to the program. Child passes it on, so a spawned process gets this
// test's environment.
extern char** environ;

namespace thread_requests_thread_requests_test {

namespace thread_requests_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogCapture;

// Writes the file, making its directory first.
void spill(const fs::path& path, std::string_view bytes) {
  // Lets a case write failed/a.json into a directory that has no failed/ yet.
  fs::create_directories(path.parent_path());
  testing_support::spill(path, bytes);
}

// A child of this process, killed and reaped when the object goes.
class Child {
 public:
  // Taken by value because `args` holds pointers into these strings, which must stay in place
  // until posix_spawnp returns.
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // The argument array has to end with a null pointer.
    args.push_back(nullptr);
    // posix_spawnp returns its error instead of setting errno. On failure pid_ is put back to -1,
    // which turns wait() and the destructor into no-ops.
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  // A copy would kill and reap the same pid a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait ends, and it leaves no zombie behind.
    wait();
  }
  pid_t pid() const { return pid_; }
  // Its exit status once it ended (reaped); -1 when it was not started.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // A signal may interrupt waitpid; that one error is retried, others end the loop.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be given to another process. Forgetting it keeps the destructor
    // from killing a stranger.
    pid_ = -1;
    // This is the raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS.
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// The entries of `dir`, sorted; "name/" for a directory.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code a missing directory yields an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // is_directory follows links, so the is_symlink test keeps a link to a directory from getting
    // the slash.
    out.push_back(e.path().filename().string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The thread_requests lines, from the level on.
std::vector<std::string> tr_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (std::string line : logs.matching(" thread_requests.")) {
    // The prefix is ten characters long. With it gone a line begins with its level, as the
    // expected lines do.
    if (line.starts_with("[vantory] ")) line.erase(0, 10);
    out.push_back(std::move(line));
  }
  return out;
}

// Spawns and sends recorded; every other member refuses.
class RecordingSessions final : public gui::SessionServices {
 public:
  gui::Service<> send_in(api::App&, agents_plugin::AppState&, store::Backend&, std::string_view agent_id,
                         gui::JsonArg content, std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    // content.text is JSON, so the prompt " hi " is recorded with its quotation marks.
    calls_.push_back("send " + std::string(agent_id) + " " + content.text);
    return {};
  }
  gui::Service<gui::SpawnOutcome> spawn_blocking(api::App&, agents_plugin::AppState&, std::string_view project_id,
                                                 std::string_view agent_id) override {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal, so a test can see that a refused spawn was attempted.
    calls_.push_back("spawn " + std::string(project_id) + " " + std::string(agent_id));
    if (refuse_spawn) return std::unexpected(*refuse_spawn);
    return gui::SpawnOutcome{};
  }
  gui::Service<> hydrate_blocking(api::App&, agents_plugin::AppState&, std::string_view, std::string_view,
                                  std::optional<std::uint64_t>) override {
    return std::unexpected(std::string(gui::kNotBuilt));
  }
  gui::Service<gui::TakeThreadOutcome> take_thread_blocking(api::App&, agents_plugin::AppState&,
                                                            std::string_view) override {
    return std::unexpected(std::string(gui::kNotBuilt));
  }
  gui::Service<std::vector<gui::LocalCommand>> local_commands(agents_plugin::AppState&, std::string_view,
                                                              std::string_view) override {
    return std::unexpected(std::string(gui::kNotBuilt));
  }
  gui::Service<> upload_to_daemon(agents_plugin::AppState&, std::string_view, std::string, std::vector<std::uint8_t>,
                                  std::optional<std::string>) override {
    return std::unexpected(std::string(gui::kNotBuilt));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Empties the list, so each case of the table sees just the calls since the last take.
    return std::exchange(calls_, {});
  }
  // Set this before a scan runs; the mutex does not cover writes to it from a test.
  std::optional<std::string> refuse_spawn;

 private:
  std::mutex mutex_;  // a leaf; guards calls_
  std::vector<std::string> calls_;
};

// What one scan of the table leaves.
struct Seen {
  std::vector<std::string> lines;   // thread_requests lines, all scans
  std::vector<std::string> left;    // the directory's entries
  std::vector<std::string> failed;  // failed/'s entries
  std::vector<workspace::Agent> made;
  std::vector<std::string> calls;  // spawns and sends
};

// One row of the table. The defaults describe a case that is scanned once, logs nothing and leaves
// nothing behind.
struct Case {
  std::string name;
  std::function<void(const fs::path& dir)> setup;
  // Starts are enough because the rest may vary, such as a new agent's id or the parser's message.
  // The number of lines must match exactly.
  std::vector<std::string> lines = {};  // each line's expected start, in order
  std::vector<std::string> left = {};
  std::vector<std::string> failed = {};
  int scans = 1;
  // When null, the case must have made no agent and no session call; when set, that judgement is
  // left to the function.
  std::function<void(const Seen&)> check = nullptr;  // what else the case looks at
};

// `more` is raw JSON put after the prompt, so it has to begin with a comma. Title and prompt are
// serialized, which quotes and escapes them.
std::string request_json(std::string_view title, std::string_view prompt, std::string_view more = "") {
  return fmt::format(R"({{"title":{},"prompt":{}{}}})", boost::json::serialize(boost::json::value(title)),
                     boost::json::serialize(boost::json::value(prompt)), more);
}

// `request_json` padded with spaces inside the object to exactly `size` bytes.
std::string request_of_size(std::size_t size) {
  // This text is 26 bytes long, so for 262,144 bytes 262,118 spaces go in after the opening brace.
  // `size` must be at least 26, or the subtraction wraps around.
  std::string text = request_json("t", "p");
  text.insert(1, std::string(size - text.size(), ' '));
  return text;
}

// All cases share one world and one session recorder but have a directory each. Agents therefore
// pile up in the workspace from case to case, and the loop below works out which ones are new.
TEST(ThreadRequestScan, EachEntryOfTheDirectoryEndsAsTheTableSays) {
  agent_creation_test::CreationWorld world;
  world.write_project();
  *world.state->store().workspace.lock() = world.read();
  // Held here as well as in the state, so the test can read back what the scans called.
  auto sessions = std::make_shared<RecordingSessions>();
  world.state->services.sessions = sessions;
  testing_support::TempDir tmp("vantory-tr-scan");

  // A live process with its stamp, and a pid no process has any more.
  Child live({"sleep", "120"});
  ASSERT_GT(live.pid(), 0);
  // Taken through the same function the scan uses, so a claim built from it matches while the
  // process lives.
  const auto live_stamp = thread_requests::start_stamp(static_cast<std::uint32_t>(live.pid()));
  ASSERT_TRUE(std::holds_alternative<thread_requests::Alive>(live_stamp));
  const std::string stamp = std::get<thread_requests::Alive>(live_stamp).stamp;
  const std::string live_pid = std::to_string(live.pid());
  Child ended({"true"});
  // Read before wait(), which forgets the pid.
  const std::string dead_pid = std::to_string(ended.pid());
  // The child must be reaped first: a zombie still occupies its pid.
  ended.wait();
  // Confirms that the pid was not handed to another process in the meantime.
  ASSERT_TRUE(std::holds_alternative<thread_requests::Gone>(thread_requests::start_stamp(std::stoul(dead_pid))));

  const fs::path link_to_project = tmp.path() / "link-to-app";
  fs::create_directory_symlink(world.project, link_to_project);
  // The link's path differs from the project's as text, so a match proves that the paths were
  // resolved.
  const std::string by_link = fmt::format(R"(,"projectPath":{})", boost::json::serialize(boost::json::value(link_to_project.string())));

  // Pid and stamp both belong to the running child, which makes this a claim the scan must leave
  // alone.
  const std::string claimed_live = ".a.json.claimed-" + live_pid + "-" + stamp;
  const std::vector<Case> cases = {
      {"a claim of a live claimer with its stamp",
       [&](const fs::path& d) { spill(d / claimed_live, request_json("t", "p")); },
       {},
       {claimed_live},
       {}},
      {"a claim whose pid now has another stamp",
       [&](const fs::path& d) { spill(d / (".a.json.claimed-" + live_pid + "-MonJan11000002000"), "x"); },
       {"WARN thread_requests.failed file=a.json err=interrupted"},
       {"failed/"},
       {"a.json"}},
      {"a claim of a dead claimer",
       [&](const fs::path& d) { spill(d / (".a.json.claimed-" + dead_pid + "-" + stamp), "x"); },
       {"WARN thread_requests.failed file=a.json err=interrupted"},
       {"failed/"},
       {"a.json"}},
      {"a claim without a stamp, on every scan",
       [&](const fs::path& d) { spill(d / (".a.json.claimed-" + live_pid), "x"); },
       {"WARN thread_requests.claim_unknown file=a.json", "WARN thread_requests.claim_unknown file=a.json"},
       {".a.json.claimed-" + live_pid},
       {},
       2},
      {"names that are neither claims nor requests",
       [&](const fs::path& d) {
         // Each file holds a readable request, so it is the name alone that keeps it from being
         // processed. "x12" is no pid, and "..claimed-5-x" has nothing between its first dot and
         // the mark.
         for (const char* name : {".b.json.claimed-x12", "..claimed-5-x", ".DS_Store", "notes.txt", ".json"})
           spill(d / name, request_json("t", "p"));
         // The name ends like a request's, but the listing is of regular files, so the directory
         // stays.
         fs::create_directory(d / "dir.json");
       },
       {},
       {"..claimed-5-x", ".DS_Store", ".b.json.claimed-x12", ".json", "dir.json/", "notes.txt"},
       {}},
      {"a request of exactly the largest size is read",
       [&](const fs::path& d) { spill(d / "big.json", request_of_size(thread_requests::kMaxRequestBytes)); },
       {"WARN thread_requests.failed file=big.json err=names no project"},
       {"failed/"},
       {"big.json"}},
      {"one byte more is too large",
       [&](const fs::path& d) { spill(d / "big.json", request_of_size(thread_requests::kMaxRequestBytes + 1)); },
       {"WARN thread_requests.failed file=big.json err=too large"},
       {"failed/"},
       {"big.json"}},
      {"a blank prompt is refused before the missing project",
       [&](const fs::path& d) { spill(d / "a.json", request_json("t", "   ")); },
       {"WARN thread_requests.failed file=a.json err=empty prompt"},
       {"failed/"},
       {"a.json"}},
      {"a title given twice",
       [&](const fs::path& d) { spill(d / "a.json", R"({"title":"a","title":"b","prompt":"p","projectPath":"/"})"); },
       {"WARN thread_requests.failed file=a.json err=not a request: "},
       {"failed/"},
       {"a.json"}},
      {"a failed request takes the first free numbered name",
       [&](const fs::path& d) {
         // With a.json and a.1.json taken, the failed request has to end up as a.2.json, and both
         // old files must remain.
         spill(d / "failed" / "a.json", "old");
         spill(d / "failed" / "a.1.json", "old");
         // An object that is never closed, so parsing fails.
         spill(d / "a.json", "{");
       },
       {"WARN thread_requests.failed file=a.json err=not a request: "},
       {"failed/"},
       {"a.1.json", "a.2.json", "a.json"},
       1,
       [](const Seen&) {}},
      {"a request naming a link to the project's folder opens an agent",
       [&](const fs::path& d) { spill(d / "fix.json", request_json("  Fix CI  ", " hi ", by_link + R"(,"model":"x")")); },
       {"INFO thread_requests.opened file=fix.json agent="},
       {},
       {},
       1,
       [](const Seen& seen) {
         // A fatal assertion leaves this lambda before made[0] is read from an empty list.
         ASSERT_EQ(seen.made.size(), 1u);
         EXPECT_EQ(seen.made[0].label, "Fix CI");
         // The label was trimmed but the prompt keeps its blanks. The list also fixes the order:
         // the spawn comes before the send.
         EXPECT_EQ(seen.calls, (std::vector<std::string>{"spawn p1 " + seen.made[0].id,
                                                          "send " + seen.made[0].id + R"( " hi ")"}));
         // The table could give just the line's start, since the id is not known until the agent
         // exists.
         EXPECT_EQ(seen.lines[0], "INFO thread_requests.opened file=fix.json agent=" + seen.made[0].id);
       }},
      {"a title of white space gives no label, a long one is cut to 60 characters",
       [&](const fs::path& d) {
         // Trimming leaves an empty title here, so the agent is created without a label of its
         // own.
         spill(d / "a.json", request_json(" \t ", "hi", by_link));
         // One character over the limit, so exactly one x must go.
         spill(d / "b.json", request_json(std::string(61, 'x'), "hi", by_link));
       },
       {"INFO thread_requests.opened file=a.json", "INFO thread_requests.opened file=b.json"},
       {},
       {},
       1,
       [](const Seen& seen) {
         ASSERT_EQ(seen.made.size(), 2u);
         std::vector<std::string> labels;
         for (const auto& a : seen.made) labels.push_back(a.label);
         // Sorted so that the check does not depend on the order of agents in the workspace.
         std::sort(labels.begin(), labels.end());
         // "agent 1" is the name that the creation code picks when it is given no label.
         EXPECT_EQ(labels, (std::vector<std::string>{"agent 1", std::string(60, 'x')}));
       }},
      {"a path that matches nothing and no remote",
       [&](const fs::path& d) { spill(d / "a.json", request_json("t", "p", R"(,"projectPath":"/nowhere","projectRemote":null)")); },
       {"WARN thread_requests.failed file=a.json err=no matching project"},
       {"failed/"},
       {"a.json"}},
  };

  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory of its own keeps one case's leftovers, failed/ among them, out of the next.
    const fs::path dir = tmp.path() / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    c.setup(dir);
    std::set<std::string> before;
    const workspace::Workspace was = world.read();
    // Ids from earlier cases are remembered, so that `made` receives just the agents added by this
    // one.
    for (const auto& a : was.projects.at(0).agents) before.insert(a.id);
    // Starts after the setup, and covers all scans of the case, so two scans of an unknown claim
    // give two lines.
    LogCapture logs;
    for (int i = 0; i < c.scans; ++i) thread_requests::scan(world.app, *world.state, dir);
    Seen seen;
    seen.lines = tr_lines(logs);
    seen.left = entries(dir);
    // failed/ is absent when no request of the case failed; the list then stays empty.
    if (fs::exists(dir / "failed")) seen.failed = entries(dir / "failed");
    const workspace::Workspace now = world.read();
    for (const auto& a : now.projects.at(0).agents)
      if (!before.contains(a.id)) seen.made.push_back(a);
    seen.calls = sessions->take();
    // Fatal, because the loop below uses the expected count to index the lines seen.
    ASSERT_EQ(seen.lines.size(), c.lines.size()) << ::testing::PrintToString(seen.lines);
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_TRUE(seen.lines[i].starts_with(c.lines[i])) << seen.lines[i];
    EXPECT_EQ(seen.left, c.left);
    EXPECT_EQ(seen.failed, c.failed);
    if (c.check) {
      c.check(seen);
    } else {
      // A request that failed before its opening, or was not touched at all, must leave no trace
      // in the workspace or the sessions.
      EXPECT_TRUE(seen.made.empty());
      EXPECT_TRUE(seen.calls.empty()) << ::testing::PrintToString(seen.calls);
    }
  }
}

TEST(ThreadRequestScan, AFailedSpawnKeepsTheAgentAndMovesTheRequestAside) {
  agent_creation_test::CreationWorld world;
  world.write_project();
  *world.state->store().workspace.lock() = world.read();
  auto sessions = std::make_shared<RecordingSessions>();
  // An arbitrary refusal that has to come out word for word as the err of the log line.
  sessions->refuse_spawn = "engineUnavailable";
  world.state->services.sessions = sessions;
  testing_support::TempDir dir("vantory-tr-spawn");
  spill(dir.path() / "a.json",
        request_json("t", "hi", fmt::format(R"(,"projectPath":{})", boost::json::serialize(boost::json::value(world.project.string())))));
  LogCapture logs;
  thread_requests::scan(world.app, *world.state, dir.path());
  EXPECT_EQ(tr_lines(logs), std::vector<std::string>{"WARN thread_requests.failed file=a.json err=engineUnavailable"});
  EXPECT_EQ(entries(dir.path() / "failed"), std::vector<std::string>{"a.json"});
  // The agent was saved before the spawn and is not rolled back when the spawn fails.
  EXPECT_EQ(world.read().projects.at(0).agents.size(), 1u);
  const auto calls = sessions->take();
  ASSERT_EQ(calls.size(), 1u);  // no send after the refused spawn
  EXPECT_TRUE(calls[0].starts_with("spawn p1 "));
  // The workspace was announced once the agent was saved.
  bool announced = false;
  // The event precedes the spawn in AppOpener::open, so the refusal must not suppress it.
  for (const auto& e : world.app.emitted()) announced = announced || e.event == "agents:workspace-changed";
  EXPECT_TRUE(announced);
}

TEST(ThreadRequestNames, TheRemoteKeyLeavesHostSchemeAndGitSuffixOut) {
  // The key is the last two path segments in lower case, after outer white space, trailing slashes
  // and one .git are taken off. The suffix is matched as written, so .GIT survives and is merely
  // lowered. Fewer than two segments give no key.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"git@github.com:Owner/Repo.git", "owner/repo"},
      {"https://h/owner/repo/", "owner/repo"},
      {"ssh://git@h:22/OWNER/repo", "owner/repo"},
      {"  https://h/owner/repo.git//  \n", "owner/repo"},
      {"https://h/owner/repo.GIT", "owner/repo.git"},
      {".git/x", ".git/x"},
      {".git", std::nullopt},
      {"repo", std::nullopt},
      {"https:///", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [remote, key] : cases) EXPECT_EQ(thread_requests::remote_key(remote), key) << remote;

  // The é takes two bytes but counts as one character, so the cut after two characters keeps three
  // bytes.
  EXPECT_EQ(thread_requests::truncate_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(thread_requests::truncate_chars("ab", 5), "ab");
  EXPECT_EQ(thread_requests::numbered_name("README", 1), "README.1");
  // A leading dot does not start an extension, so the number goes to the end.
  EXPECT_EQ(thread_requests::numbered_name(".rc", 2), ".rc.2");
  // The number goes in front of the last extension, which keeps the file's ending.
  EXPECT_EQ(thread_requests::numbered_name("a.b.json", 3), "a.b.3.json");
}

TEST(ThreadRequestNames, ProjectsAreFoundByTheirOriginsKeyAndTwoOnOneKeyAreAmbiguous) {
  testing_support::TempDir dir("vantory-tr-remote");
  // Makes a real repository, with an origin if one is given, and returns it as a project whose id
  // is its folder name.
  const auto repo = [&](std::string_view name, std::optional<std::string_view> origin) {
    const fs::path p = dir.path() / std::string(name);
    std::string cmd = std::string(testing_support::kGit) + " init -q " + testing_support::sh_quote(p);
    if (origin) cmd += " && " + testing_support::git_in(p) + "remote add origin " + testing_support::sh_quote(*origin);
    EXPECT_TRUE(testing_support::sh_ok(cmd));
    return thread_requests::ProjectRef{std::string(name), p};
  };
  // app and app2 both give the key org/app although host, case and suffix differ. "none" has no
  // origin, and "gone" has no folder at all.
  const std::vector<thread_requests::ProjectRef> projects = {
      repo("none", std::nullopt), repo("app", "https://other/org/app"), repo("lib", "git@x:Org/Lib"),
      repo("app2", "git@y:ORG/App.git"), {"gone", dir.path() / "gone"}};
  const auto resolve = [&](std::vector<thread_requests::ProjectRef> list, std::string remote,
                           std::optional<std::string> path = std::nullopt) {
    // The fields are title, prompt, path and remote. The remote is set in each call, the path just
    // where one is passed.
    thread_requests::ThreadRequest r{"t", "p", std::move(path), std::move(remote)};
    auto got = thread_requests::resolve_project(list, r);
    return got ? "project " + *got : got.error();
  };
  // app2 is left out of this list, so org/app has a single owner.
  EXPECT_EQ(resolve({projects[0], projects[1], projects[2], projects[4]}, "git@x:Org/App.git"), "project app");
  EXPECT_EQ(resolve(projects, "git@x:Org/App.git"), "ambiguous project remote");
  EXPECT_EQ(resolve(projects, "https://z/org/lib/"), "project lib");
  EXPECT_EQ(resolve(projects, "https://z/org/other"), "no matching project");
  // A remote with one segment has no key, so no origin is compared.
  EXPECT_EQ(resolve(projects, "repo"), "no matching project");
  // A path that matches nothing falls back to the remote.
  EXPECT_EQ(resolve(projects, "https://z/org/lib", "/nowhere"), "project lib");
  // a folder that no longer exists is still its project, however its path is written
  EXPECT_EQ(resolve(projects, "repo", (dir.path() / "gone").string() + "/"), "project gone");
  // "repo" gives no key, so a match here can come through the path alone. The folder is missing,
  // so the paths are compared as written, and the extra "." must not matter.
  EXPECT_EQ(resolve(projects, "repo", (dir.path() / "." / "gone").string()), "project gone");
}

TEST(ThreadRequestFailed, AMoveNeverReplacesAFileInFailed) {
  testing_support::TempDir dir("vantory-tr-failed");
  // Occupies the name that the claimed file would get first.
  spill(dir.path() / "failed" / "README", "old");
  spill(dir.path() / ".README.claimed-1", "new");
  thread_requests::move_to_failed(dir.path(), dir.path() / ".README.claimed-1", "README");
  EXPECT_EQ(entries(dir.path() / "failed"), (std::vector<std::string>{"README", "README.1"}));
  EXPECT_EQ(testing_support::slurp(dir.path() / "failed" / "README"), "old");
  // Checking the contents shows that the newcomer took the numbered name and the old file was not
  // overwritten.
  EXPECT_EQ(testing_support::slurp(dir.path() / "failed" / "README.1"), "new");

  // Every name taken: the claimed file stays.
  for (unsigned n = 0; n <= 999; ++n) spill(dir.path() / "failed" / thread_requests::numbered_name("x.json", n), "");
  // Numbers 0 to 999 are now used up in failed/, so the move has nowhere to go.
  spill(dir.path() / ".x.json.claimed-1", "x");
  LogCapture logs;
  thread_requests::move_to_failed(dir.path(), dir.path() / ".x.json.claimed-1", "x.json");
  EXPECT_EQ(tr_lines(logs), std::vector<std::string>{"WARN thread_requests.failed_move file=x.json err=no free name"});
  EXPECT_TRUE(fs::exists(dir.path() / ".x.json.claimed-1"));
}

// ---- two processes -----------------------------------------------------------

std::map<std::string, std::vector<std::string>> record_lines(const fs::path& record) {
  // A list of pids per request, so that a request opened twice shows up as two entries instead of
  // one overwriting the other.
  std::map<std::string, std::vector<std::string>> out;  // request -> pids
  // A record that does not exist yet gives an empty map, which lets a test poll this function.
  std::ifstream in(record);
  std::string name, pid;
  while (in >> name) {
    // The probe writes "hang a.json 123" in one mode and "a.json 123" in the other; the mark is
    // skipped so that both are filed under the request.
    if (name == "hang") in >> name;
    in >> pid;
    out[name].push_back(pid);
  }
  return out;
}

TEST(ThreadRequestClaims, TwoProcessesScanningOneDirectoryOpenEachRequestOnce) {
  testing_support::TempDir dir("vantory-tr-two");
  const fs::path requests = dir.path() / "requests";
  fs::create_directories(requests);
  // The path is there to pass the check that a project is named; the probe's opener does not
  // resolve it.
  for (int i = 0; i < 50; ++i) spill(requests / fmt::format("r{:02}.json", i), request_json("t", "p", R"(,"projectPath":"/")"));
  const fs::path record = dir.path() / "record";
  const fs::path go = dir.path() / "go";
  Child a({VANTORY_THREAD_REQUESTS_PROBE, requests.string(), record.string(), "open", go.string()});
  Child b({VANTORY_THREAD_REQUESTS_PROBE, requests.string(), record.string(), "open", go.string()});
  // Written after both probes were spawned. They poll for this file, so they begin scanning at
  // nearly the same time and compete for the requests.
  spill(go, "");
  const int a_status = a.wait();
  const int b_status = b.wait();
  // The probe exits with 2 for wrong arguments and 3 when the go file does not appear in time, so
  // 0 means that its scan ran to the end.
  EXPECT_TRUE(WIFEXITED(a_status) && WEXITSTATUS(a_status) == 0);
  EXPECT_TRUE(WIFEXITED(b_status) && WEXITSTATUS(b_status) == 0);
  const auto opened = record_lines(record);
  EXPECT_EQ(opened.size(), 50u);
  std::set<std::string> openers;
  for (const auto& [name, pids] : opened) {
    // Two pids here would mean that both processes had claimed the same file.
    EXPECT_EQ(pids.size(), 1u) << name;
    openers.insert(pids.begin(), pids.end());
  }
  // Neither a claim nor a failed/ directory may be left, since each opened request is unlinked.
  EXPECT_TRUE(entries(requests).empty()) << ::testing::PrintToString(entries(requests));
  // Recorded but not asserted, because one process may well win all fifty files.
  RecordProperty("openers", static_cast<int>(openers.size()));
}

TEST(ThreadRequestClaims, ARequestWhoseClaimerWasKilledMidOpenIsMovedToFailedByTheNextScan) {
  testing_support::TempDir dir("vantory-tr-killed");
  const fs::path requests = dir.path() / "requests";
  fs::create_directories(requests);
  spill(requests / "a.json", request_json("t", "p", R"(,"projectPath":"/")"));
  const fs::path record = dir.path() / "record";
  const fs::path go = dir.path() / "go";
  // Exists before the probe starts, as there is no second process to line up with.
  spill(go, "");
  Child claimer({VANTORY_THREAD_REQUESTS_PROBE, requests.string(), record.string(), "hang", go.string()});
  // The line is written from inside open(), so once it shows the claim has been made and the probe
  // is hanging.
  ASSERT_TRUE(agent_creation_test::ct_eventually([&] { return record_lines(record).contains("a.json"); }));
  const auto claimed = entries(requests);
  // The claim is a rename, so the hidden name has taken the place of a.json instead of standing
  // beside it.
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_TRUE(claimed[0].starts_with(".a.json.claimed-" + std::to_string(claimer.pid()) + "-")) << claimed[0];

  // While the claimer lives the claim is its own.
  class Never final : public thread_requests::Opener {
   public:
    // Reaching this means that the scan took over a claimed file; it fails the test and still
    // returns a reason, so the scan can finish.
    std::expected<std::string, std::string> open(std::string_view, const thread_requests::ThreadRequest&) override {
      ADD_FAILURE() << "a claimed request was opened again";
      return std::unexpected(std::string("opened twice"));
    }
  } never;
  LogCapture logs;
  thread_requests::scan(requests, never);
  // Pid and stamp both match the living probe, so the claim is passed over without a line and
  // without a move.
  EXPECT_TRUE(tr_lines(logs).empty());
  EXPECT_EQ(entries(requests), claimed);

  ::kill(claimer.pid(), SIGKILL);
  // Reaping comes before the next scan, because until then the killed process still holds its pid
  // as a zombie.
  claimer.wait();
  thread_requests::scan(requests, never);
  // The capture spans both scans, so this single line also shows that the first one logged
  // nothing.
  EXPECT_EQ(tr_lines(logs), std::vector<std::string>{"WARN thread_requests.failed file=a.json err=interrupted"});
  EXPECT_EQ(entries(requests), std::vector<std::string>{"failed/"});
  // The file gets back the request's own name, without the dot and the claim suffix.
  EXPECT_EQ(entries(requests / "failed"), std::vector<std::string>{"a.json"});
}

}  // namespace thread_requests_test

}  // namespace thread_requests_thread_requests_test
