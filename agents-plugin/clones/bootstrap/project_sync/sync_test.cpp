/*
 * Runs the sync against real git repositories in temporary folders and compares the returned
 * outcome, the files left behind, the log line and the git commands that were run. The fixture
 * puts a wrapper script named git first on the search path; it notes its arguments and can fail a
 * chosen checkout with a prepared text, so that aborts git would rarely give can be played. A
 * scene is a seed, a bare origin and a project folder; one model is built per test and copied for
 * each case. Most tests walk a table, and the order within a row matters: take a fresh scene,
 * arrange it, drop what the arranging noted, run, then read the expected values from the scene.
 * The later tests call the helpers behind the sync directly, down to the parser of git's abort
 * texts.
 */
#include "agents-plugin/clones/bootstrap/project_sync/sync.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/paths/clone_checks/checks.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace agents::clone::sync_test {

namespace fs = std::filesystem;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::slurp;
using testing_support::spill;

// A std::string, so that shell lines can be put together with + from it and string literals.
const std::string kGitCmd(testing_support::kGit);
// Whole seconds, so a rescue under this clock lands in a folder named "1700000000", the name the
// expectations below spell out.
constexpr std::int64_t kNow = 1700000000;

std::string q(const fs::path& path) { return testing_support::sh_quote(path); }
std::string q(std::string_view text) { return testing_support::sh_quote(text); }
// Needed beside the other two: a std::string converts to a path and to a string_view equally well,
// so without this exact match a call with one would be ambiguous.
std::string q(const std::string& text) { return testing_support::sh_quote(std::string_view(text)); }
// Ends in a blank, so arguments are appended directly: g(dir) + "add -A".
std::string g(const fs::path& dir) { return kGitCmd + " -C " + q(dir) + " "; }
// The assertion leaves only this helper. A failing command marks the test as failed and names the
// line, but the caller carries on with whatever state the repository is in.
void run(const std::string& line) { ASSERT_TRUE(sh_ok(line)) << line; }

std::string rev(const fs::path& repo, const std::string& ref) {
  // With --verify -q git prints nothing for a ref that does not resolve, instead of an error or
  // the name itself, so a missing ref cannot be mistaken for an id.
  return sh_out("git -C " + q(repo) + " rev-parse --verify -q " + q(std::string_view(ref)));
}

GitTiming clock_at(std::int64_t unix_seconds) {
  GitTiming timing;
  // Captures the seconds by value, since the clock is called long after this function has
  // returned. The network limits keep their defaults.
  timing.now = [unix_seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)); };
  return timing;
}

std::string show(const std::optional<SyncRescue>& rescue) {
  // Keeps two cases apart in a failure message: no rescue at all prints "none", a rescue that
  // moved nothing prints its folder with an empty list, as in "{/x/1700000000:}".
  if (!rescue) return "none";
  std::string out = "{" + rescue->dir + ":";
  for (const auto& path : rescue->moved) out += " " + path;
  return out + "}";
}

std::string show_list(const std::vector<std::string>& list) {
  std::string out = "[";
  // The opening bracket alone has size 1, so a comma goes in once something follows it: a and b
  // give "[a, b]".
  for (const auto& item : list) out += (out.size() > 1 ? ", " : "") + item;
  return out + "]";
}

// The outcome as text, for failure messages.
std::string show(const SyncOutcome& outcome) {
  // One overload per alternative of the variant. std::visit needs a match for each of them, so
  // adding an outcome without a line here stops the build. RescueFailed holds a plain SyncRescue,
  // which converts to the optional that show takes.
  struct Shown {
    std::string operator()(const SyncOutcome::Synced& o) const { return "Synced " + show(o.rescue) + " " + o.branch; }
    std::string operator()(const SyncOutcome::Collision& o) const {
      return "Collision " + show(o.rescue) + " " + show_list(o.paths);
    }
    std::string operator()(const SyncOutcome::Diverged& o) const {
      return "Diverged " + std::to_string(o.ahead) + " " + show_list(o.tips);
    }
    std::string operator()(const SyncOutcome::NoOrigin&) const { return "NoOrigin"; }
    std::string operator()(const SyncOutcome::RescueFailed& o) const { return "RescueFailed " + show(o.rescue); }
    std::string operator()(const SyncOutcome::OtherWorktree& o) const { return "OtherWorktree " + o.path; }
    std::string operator()(const SyncOutcome::Failed& o) const { return "Failed " + o.text; }
  };
  return std::visit(Shown{}, outcome.outcome);
}

// Wraps one of the kSync... texts as the outcome a case expects.
SyncOutcome failed(std::string_view text) { return {SyncOutcome::Failed{std::string(text)}}; }

// A bare origin whose main holds README and t, a seed repository that later
// origin commits go through, and the project folder cloned from origin; both
// name origin by a relative path, so that a copy of the three is a scene too.
class Scene {
 public:
  explicit Scene(fs::path root) : root_(std::move(root)) {
    // The project is cloned by origin's full path, because a relative one would be resolved
    // against the shell's own folder, and is pointed at ../origin.git afterwards. With a full path
    // left in place, a copied scene would go on fetching from the model's origin. The first branch
    // has to be called main, since push and origin_main name it.
    run(kGitCmd + " init -q " + q(seed()) + " && printf 'one\\n' > " + q(seed() / "README") + " && printf '1\\n' > " +
        q(seed() / "t") + " && " + g(seed()) + "add -A && " + g(seed()) + "commit -qm one && " + kGitCmd +
        " clone -q --bare " + q(seed()) + " " + q(origin()) + " && " + g(seed()) + "remote add origin ../origin.git && " +
        kGitCmd + " clone -q " + q(origin()) + " " + q(project()) + " && " + g(project()) +
        "remote set-url origin ../origin.git");
  }
  // A copy of `model` at `root`.
  Scene(fs::path root, const Scene& model) : root_(std::move(root)) {
    std::error_code ec;
    // Copying a folder onto a folder copies its contents, so origin.git, seed and project end up
    // directly below the new root. Links are copied as links and not followed. A failure is
    // recorded without throwing, and the constructor still completes.
    fs::copy(model.root_, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  fs::path at(const std::string& rel) const { return root_ / rel; }
  fs::path origin() const { return at("origin.git"); }
  fs::path seed() const { return at("seed"); }
  fs::path project() const { return at("project"); }
  // The folder name is written out here rather than taken from kSyncRescueFolder, so changing that
  // constant makes the tests that look in this place fail.
  fs::path rescues() const { return project() / ".git" / "vantory-sync-rescue"; }
  std::string origin_main() const { return rev(origin(), "main"); }
  // Names the local branch in full, so the answer does not depend on what is checked out: with a
  // detached head or another branch in use it still gives where main points.
  std::string project_main() const { return rev(project(), "refs/heads/main"); }

  // Writes `rel` in `repo`, making its folders.
  static void write(const fs::path& repo, const std::string& rel, std::string_view bytes) {
    // For a file at the top level the parent is the repository folder itself, and nothing is
    // created.
    fs::create_directories((repo / rel).parent_path());
    spill(repo / rel, bytes);
  }
  void write(const std::string& rel, std::string_view bytes) const { write(project(), rel, bytes); }

  // A commit on origin's main that writes `rel`; answers its id.
  std::string push(const std::string& rel, std::string_view bytes) const {
    write(seed(), rel, bytes);
    // add -A takes in whatever else lies changed in the seed. The bytes have to differ from what
    // the seed holds, since git refuses an empty commit and run would then report a failure. The
    // project knows nothing of the new commit until it fetches.
    run(g(seed()) + "add -A && " + g(seed()) + "commit -qm " + q(rel) + " && " + g(seed()) + "push -q origin main");
    return origin_main();
  }
  // A commit in the project folder on whatever is checked out; answers its id.
  std::string commit(const std::string& rel, std::string_view bytes) const {
    write(rel, bytes);
    // add -A commits every pending change of the project folder, so a scene that needs uncommitted
    // files has to write them after its last call of this.
    run(g(project()) + "add -A && " + g(project()) + "commit -qm " + q(rel));
    // Read from HEAD and not from main, so the id is right on a detached head too, where main
    // stays behind.
    return rev(project(), "HEAD");
  }
  // The text goes into the shell line as it is: callers quote paths themselves, and may chain a
  // further command with &&.
  void git(const std::string& args) const { run(g(project()) + args); }

 private:
  fs::path root_;
};

// Every test gets a HOME of its own and a git on the search path that notes
// each run and, for the n-th checkout, fails with the text of "canned.<n>"
// when that file exists.
class ProjectSync : public ::testing::Test {
 public:
  // The n-th checkout from now on fails with `text` on its standard error.
  void can_checkout_failure(int n, std::string_view text) const { spill(tool("canned." + std::to_string(n)), text); }

 protected:
  void SetUp() override {
    // Looked up before the search path changes. Afterwards the name would find the wrapper, and
    // its last line would run itself over and over.
    const std::string real_git = sh_out("command -v git");
    ASSERT_FALSE(real_git.empty());
    fs::create_directories(tool("bin"));
    // Each run adds one line with its arguments, without the program's name. A checkout is
    // recognised by the third argument, as in "-C <folder> checkout", so "git checkout" run inside
    // a folder is passed on uncounted. A missing count file reads as 0, making the first counted
    // checkout number 1. If canned.1 exists, its text goes to standard error and the script exits
    // with 1 without calling git; otherwise the real git takes over the process with the arguments
    // unchanged.
    spill(tool("bin/git"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + q(tool("runs")) +
                               "\nif [ \"$3\" = checkout ]; then\n  n=$(( $(cat " + q(tool("count")) +
                               " 2>/dev/null || echo 0) + 1 ))\n  echo $n > " + q(tool("count")) + "\n  if [ -f " +
                               q(tool("canned")) + ".$n ]; then cat " + q(tool("canned")) +
                               ".$n >&2; exit 1; fi\nfi\nexec " + q(fs::path(real_git)) + " \"$@\"\n");
    // The file was written as plain text; without the execute bit the shell would pass over it and
    // find the real git.
    fs::permissions(tool("bin/git"), fs::perms::owner_all);
    path_ = std::make_unique<testing_support::PathGuard>(testing_support::path_with_first(tool("bin").string()));
  }

  fs::path tool(const std::string& rel) const { return tools_.path() / rel; }

  // A new scene, the notes of earlier runs and canned failures dropped.
  std::unique_ptr<Scene> fresh_scene() {
    std::error_code ec;
    // Dropping "count" makes the next counted checkout number 1 again. The canned files are listed
    // by name, so a test that cans a third failure has to add "canned.3" here, or it would leak
    // into the next scene.
    for (const char* name : {"runs", "count", "canned.1", "canned.2"}) fs::remove(tool(name), ec);
    // Built on first use and copied from then on, which spares each case the chain of git
    // commands. Those commands go through the wrapper as well, so "runs" is not empty after the
    // first call; callers empty it with take_runs before the part they measure.
    if (!model_) model_ = std::make_unique<Scene>(tool("model"));
    // The folder is owned by the fixture and not by the returned Scene, so it lasts until the test
    // ends even when the Scene is dropped at the end of a loop pass.
    scenes_.emplace_back(std::make_unique<testing_support::TempDir>("vantory-sync"));
    return std::make_unique<Scene>(scenes_.back()->path(), *model_);
  }
  // The git runs noted since the last call.
  std::vector<std::string> take_runs() const {
    // Reading also removes the notes, so two calls in a row split the runs into before and after.
    // The checkout count is left alone: a counted checkout made while arranging would use up
    // canned failure 1.
    std::vector<std::string> lines;
    std::istringstream in(slurp(tool("runs")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::error_code ec;
    fs::remove(tool("runs"), ec);
    return lines;
  }
  static bool ran(const std::vector<std::string>& runs, std::string_view needle) {
    // A plain substring search over each noted line. Needles such as " checkout " carry their
    // blanks so that they match an argument of its own and not a part of a path.
    for (const auto& line : runs)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

  testing_support::OwnHome home_;
  testing_support::TempDir tools_{"vantory-sync-tools"};
  std::unique_ptr<Scene> model_;  // what every scene starts as
  std::vector<std::unique_ptr<testing_support::TempDir>> scenes_;
  // Declared after tools_ and therefore destroyed before it, so the search path guard is gone
  // before the folder it put first is.
  std::unique_ptr<testing_support::PathGuard> path_;
  testing_support::LogCapture log_;
};

// Git's own wording, with the tab that marks an entry of the list. The "{}" is replaced by hand in
// untracked_abort.
const char* const kUntrackedAbort =
    "error: The following untracked working tree files would be overwritten by checkout:\n"
    "\t{}\n"
    "Please move or remove them before you switch branches.\n"
    "Aborting\n";

std::string untracked_abort(std::string_view path) {
  std::string text = kUntrackedAbort;
  // Replaces the two characters of the placeholder, so "a.txt" gives the entry "\ta.txt" and
  // leaves the rest of the message as it stands.
  text.replace(text.find("{}"), 2, path);
  return text;
}

// Each row is a situation, the outcome it must end in and a piece of the log line. Unless a row
// cans a checkout failure, the real git decides what blocks the checkout, which ties the
// expectations to its actual messages.
TEST_F(ProjectSync, EachSituationEndsInItsOutcomeAndOneLogLine) {
  // An aggregate whose last two fields have defaults, so a row may stop after the log text. A row
  // that sets timing has to spell out the checks before it, even as an empty function.
  struct Case {
    const char* what;
    // Prepares the scene (canned failures included); answers the request.
    std::function<SyncRequest(ProjectSync&, Scene&)> arrange;
    // The outcome wanted, read from the scene after the run.
    std::function<SyncOutcome(Scene&)> want;
    const char* line;  // the one "project_sync" line holds this; none for no line
    // Further checks of the scene and of the git runs.
    std::function<void(Scene&, const std::vector<std::string>&)> after = [](Scene&, const auto&) {};
    GitTiming timing = clock_at(kNow);
  };
  // The length is given because the text holds a zero byte, at which a plain C string would end: 4
  // letters, 2 odd bytes, a blank, 5 letters and a line break make 13. It shows that a file is
  // kept or moved byte for byte.
  const std::string bytes_a = std::string("mine\0\xff bytes\n", 13);
  GitTiming hasty = clock_at(kNow);
  // With the 200 ms of grace this stays far below the 30 seconds that origin sleeps in the row
  // using it, so that row ends by the limit and not by the fetch finishing.
  hasty.network.timeout = std::chrono::milliseconds(800);
  hasty.network.grace = std::chrono::milliseconds(200);

  const std::vector<Case> cases = {
      {"origin ahead: fast-forward",
       [](ProjectSync&, Scene& s) {
         s.push("a.txt", "theirs\n");
         return SyncRequest{};
       },
       [](Scene&) { return SyncOutcome{SyncOutcome::Synced{std::nullopt, "main"}}; },
       "INFO project_sync result=synced rescued=0 project=",
       [](Scene& s, const auto& runs) {
         // The needle at the end of these checks pins the refspec: all branches are fetched by
         // force into refs/remotes/origin, whatever the repository's own fetch setting says.
         EXPECT_EQ(s.project_main(), s.origin_main());
         EXPECT_EQ(slurp(s.project() / "a.txt"), "theirs\n");
         EXPECT_EQ(sh_out("git -C " + q(s.project()) + " symbolic-ref HEAD"), "refs/heads/main");
         EXPECT_TRUE(ran(runs, "fetch origin +refs/heads/*:refs/remotes/origin/*"));
       }},
      {"a local commit is refused",
       [](ProjectSync&, Scene& s) {
         s.push("a.txt", "theirs\n");
         s.commit("mine.txt", "mine\n");
         return SyncRequest{};
       },
       [](Scene& s) { return SyncOutcome{SyncOutcome::Diverged{1, {s.project_main()}}}; },
       "INFO project_sync result=diverged ahead=1 refs=1 detached=false project=",
       [](Scene& s, const auto& runs) {
         // The expected tip was read after the run, so it would follow a wrongly moved branch;
         // these checks make sure that main and the local file stayed where they were.
         EXPECT_NE(s.project_main(), s.origin_main());
         EXPECT_EQ(slurp(s.project() / "mine.txt"), "mine\n");
         EXPECT_FALSE(ran(runs, " checkout ")) << "nothing moves";
       }},
      {"the local commit agreed by its id is dropped",
       [](ProjectSync&, Scene& s) {
         s.push("a.txt", "theirs\n");
         // The first list holds the agreed commits, the second the agreed files. The id is taken
         // from the commit as it is made, so it is the branch's tip.
         return SyncRequest{{s.commit("mine.txt", "mine\n")}, {}};
       },
       [](Scene&) { return SyncOutcome{SyncOutcome::Synced{std::nullopt, "main"}}; },
       "INFO project_sync result=synced rescued=0",
       [](Scene& s, const auto&) {
         EXPECT_EQ(s.project_main(), s.origin_main());
         EXPECT_FALSE(fs::exists(s.project() / "mine.txt"));
       }},
      {"two local commits: agreeing to the older one is not agreeing to the tip",
       [](ProjectSync&, Scene& s) {
         // Both commits would be lost, so ahead is 2, but the diverged ref is named by its tip m2.
         // Agreement to m1 does not cover that, and the answer lists m2 to be agreed to.
         const std::string older = s.commit("m1", "1");
         s.commit("m2", "2");
         return SyncRequest{{older}, {}};
       },
       [](Scene& s) { return SyncOutcome{SyncOutcome::Diverged{2, {s.project_main()}}}; },
       "INFO project_sync result=diverged ahead=2 refs=1 detached=false"},
      {"a detached head on a commit not on origin",
       [](ProjectSync&, Scene& s) {
         // Detaching first leaves main on origin's commit. The new commit hangs on HEAD alone,
         // hence one ref, reported as detached.
         s.git("checkout -q --detach");
         s.commit("mine.txt", "mine\n");
         return SyncRequest{};
       },
       [](Scene& s) { return SyncOutcome{SyncOutcome::Diverged{1, {rev(s.project(), "HEAD")}}}; },
       "INFO project_sync result=diverged ahead=1 refs=1 detached=true"},
      {"a detached head agreed: the default branch is checked out",
       [](ProjectSync&, Scene& s) {
         s.git("checkout -q --detach");
         return SyncRequest{{s.commit("mine.txt", "mine\n")}, {}};
       },
       [](Scene&) { return SyncOutcome{SyncOutcome::Synced{std::nullopt, "main"}}; },
       "INFO project_sync result=synced rescued=0",
       [](Scene& s, const auto&) {
         // The head has to be attached to main again; comparing commits alone would also pass on a
         // head detached at the right one.
         EXPECT_EQ(sh_out("git -C " + q(s.project()) + " symbolic-ref HEAD"), "refs/heads/main");
         EXPECT_EQ(rev(s.project(), "HEAD"), s.origin_main());
       }},
      {"a detached head on the diverged branch's tip: the commit twice",
       [](ProjectSync&, Scene& s) {
         // Committing before detaching puts main and HEAD on the same commit. That makes two
         // diverged refs and therefore the id twice, while ahead counts the commit once.
         s.commit("mine.txt", "mine\n");
         s.git("checkout -q --detach");
         return SyncRequest{};
       },
       [](Scene& s) { return SyncOutcome{SyncOutcome::Diverged{1, {s.project_main(), s.project_main()}}}; },
       "INFO project_sync result=diverged ahead=1 refs=2 detached=true"},
      {"another branch in use: only the ref moves",
       [](ProjectSync&, Scene& s) {
         s.push("t", "theirs\n");
         // The checkout made here is noted too, but those notes are dropped before the sync, so
         // the check for no checkout below sees the sync's runs alone. The changed t would block a
         // checkout of main; it must not matter when just the ref moves.
         s.git("checkout -q -b feature");
         s.write("t", "mine\n");
         s.write("u", "untracked\n");
         return SyncRequest{};
       },
       [](Scene&) { return SyncOutcome{SyncOutcome::Synced{std::nullopt, "main"}}; },
       "INFO project_sync result=synced mode=ref-only project=",
       [](Scene& s, const auto& runs) {
         EXPECT_EQ(s.project_main(), s.origin_main());
         EXPECT_EQ(sh_out("git -C " + q(s.project()) + " symbolic-ref HEAD"), "refs/heads/feature");
         EXPECT_EQ(slurp(s.project() / "t"), "mine\n");
         EXPECT_EQ(slurp(s.project() / "u"), "untracked\n");
         EXPECT_FALSE(ran(runs, " checkout "));
       }},
      {"an untracked file in the way",
       [&bytes_a](ProjectSync&, Scene& s) {
         s.push("a.txt", "theirs\n");
         s.write("a.txt", bytes_a);
         return SyncRequest{};
       },
       [](Scene&) { return SyncOutcome{SyncOutcome::Collision{std::nullopt, {"a.txt"}}}; },
       "INFO project_sync result=collision paths=1 project=",
       [&bytes_a](Scene& s, const auto&) {
         // Without agreement the file keeps its bytes, main stays behind, and not even an empty
         // rescue folder is created.
         EXPECT_EQ(slurp(s.project() / "a.txt"), bytes_a);
         EXPECT_NE(s.project_main(), s.origin_main());
         EXPECT_FALSE(fs::exists(s.rescues()));
       }},
      {"an untracked file in the way, agreed: moved aside and checked out",
       [&bytes_a](ProjectSync&, Scene& s) {
         s.push("a.txt", "theirs\n");
         s.write("a.txt", bytes_a);
         return SyncRequest{{}, {"a.txt"}};
       },
       [](Scene& s) {
         // The folder follows from the fixed clock, so the full path can be compared.
         return SyncOutcome{SyncOutcome::Synced{SyncRescue{(s.rescues() / "1700000000").string(), {"a.txt"}}, "main"}};
       },
       "INFO project_sync result=synced rescued=1 project=",
       [&bytes_a](Scene& s, const auto&) {
         EXPECT_EQ(slurp(s.rescues() / "1700000000" / "a.txt"), bytes_a);
         EXPECT_EQ(slurp(s.project() / "a.txt"), "theirs\n");
         EXPECT_EQ(s.project_main(), s.origin_main());
       }},
      {"a changed tracked file and a new one, only one agreed",
       [](ProjectSync&, Scene& s) {
         // The change to t was agreed to but sub/n.txt was not. Nothing moves until all paths in
         // the way are agreed to, and the answer names both, t included. Git prints changed
         // tracked files ahead of untracked ones, which gives the order.
         s.push("t", "theirs\n");
         s.push("sub/n.txt", "theirs n\n");
         s.write("t", "mine t\n");
         s.write("sub/n.txt", "mine n\n");
         return SyncRequest{{}, {"t"}};
       },
       [](Scene&) { return SyncOutcome{SyncOutcome::Collision{std::nullopt, {"t", "sub/n.txt"}}}; },
       "INFO project_sync result=collision paths=2",
       [](Scene& s, const auto&) {
         EXPECT_EQ(slurp(s.project() / "t"), "mine t\n");
         EXPECT_EQ(slurp(s.project() / "sub/n.txt"), "mine n\n");
       }},
      {"a staged change and a new file, both agreed: moved in byte order, unstaged",
       [](ProjectSync&, Scene& s) {
         s.push("t", "theirs\n");
         s.push("sub/n.txt", "theirs n\n");
         s.write("t", "mine t\n");
         // Staged, so moving the file alone would not be enough: the index entry would still
         // differ from the head and block the retry. The empty status afterwards shows that it was
         // unstaged.
         s.git("add t");
         s.write("sub/n.txt", "mine n\n");
         return SyncRequest{{}, {"t", "sub/n.txt"}};
       },
       [](Scene& s) {
         // The request names t first, yet the moves run in byte order, so "sub/n.txt" comes before
         // "t".
         return SyncOutcome{
             SyncOutcome::Synced{SyncRescue{(s.rescues() / "1700000000").string(), {"sub/n.txt", "t"}}, "main"}};
       },
       "INFO project_sync result=synced rescued=2",
       [](Scene& s, const auto&) {
         EXPECT_EQ(slurp(s.rescues() / "1700000000" / "t"), "mine t\n");
         EXPECT_EQ(slurp(s.rescues() / "1700000000" / "sub/n.txt"), "mine n\n");
         EXPECT_EQ(slurp(s.project() / "t"), "theirs\n");
         EXPECT_EQ(sh_out("git -C " + q(s.project()) + " status --porcelain"), "");
       }},
      {"an ignored file in the way is not overwritten",
       [](ProjectSync&, Scene& s) {
         s.push("a.txt", "theirs\n");
         // By default a checkout silently overwrites a file that git is told to ignore. This row
         // holds the sync to reporting such a file like any other untracked one.
         s.write(".git/info/exclude", "a.txt\n");
         s.write("a.txt", "ignored but mine\n");
         return SyncRequest{};
       },
       [](Scene&) { return SyncOutcome{SyncOutcome::Collision{std::nullopt, {"a.txt"}}}; },
       "INFO project_sync result=collision paths=1",
       [](Scene& s, const auto&) { EXPECT_EQ(slurp(s.project() / "a.txt"), "ignored but mine\n"); }},
      {"an unborn folder with a staged file in the way, agreed",
       [](ProjectSync&, Scene& s) {
         s.push("a.txt", "theirs\n");
         fs::remove_all(s.project());
         // A new repository has a branch name but no commit, so there is no head to compare the
         // index with. The staged file must still be moved and unstaged before main can be checked
         // out.
         run(kGitCmd + " init -q " + q(s.project()));
         s.git("remote add origin " + q(s.origin()));
         s.write("a.txt", "staged\n");
         s.git("add a.txt");
         return SyncRequest{{}, {"a.txt"}};
       },
       [](Scene& s) {
         return SyncOutcome{SyncOutcome::Synced{SyncRescue{(s.rescues() / "1700000000").string(), {"a.txt"}}, "main"}};
       },
       "INFO project_sync result=synced rescued=1",
       [](Scene& s, const auto&) {
         EXPECT_EQ(slurp(s.rescues() / "1700000000" / "a.txt"), "staged\n");
         EXPECT_EQ(rev(s.project(), "HEAD"), s.origin_main());
         EXPECT_EQ(sh_out("git -C " + q(s.project()) + " status --porcelain"), "");
       }},
      {"the default branch checked out in another worktree, head detached",
       [](ProjectSync&, Scene& s) {
         s.push("a.txt", "theirs\n");
         // Comes before the worktree is added, since git refuses to check out main there while
         // this folder has it in use.
         s.git("checkout -q --detach");
         s.git("worktree add -q " + q(s.at("wt")) + " main");
         return SyncRequest{};
       },
       [](Scene& s) { return SyncOutcome{SyncOutcome::OtherWorktree{s.at("wt").string()}}; },
       "WARN project_sync checkout refused reason=other-worktree project=",
       [](Scene& s, const auto& runs) {
         // git itself would check main out a second time here.
         EXPECT_FALSE(ran(runs, " checkout "));
         // On a detached head symbolic-ref -q prints nothing and fails, and the echo supplies a
         // word to compare with.
         EXPECT_EQ(sh_out("git -C " + q(s.project()) + " symbolic-ref -q HEAD || echo detached"), "detached");
       }},
      {"the default branch checked out in another worktree, another branch in use",
       [](ProjectSync&, Scene& s) {
         // With feature in use here the sync would merely move the ref, but main is in use in wt,
         // whose files would then no longer fit its head. So the ref has to stay put.
         s.push("a.txt", "theirs\n");
         s.git("checkout -q -b feature");
         s.git("worktree add -q " + q(s.at("wt")) + " main");
         return SyncRequest{};
       },
       [](Scene& s) { return SyncOutcome{SyncOutcome::OtherWorktree{s.at("wt").string()}}; },
       "WARN project_sync branch update refused reason=other-worktree project=",
       [](Scene& s, const auto&) { EXPECT_NE(s.project_main(), s.origin_main()); }},
      {"no origin remote: no fetch",
       [](ProjectSync&, Scene& s) {
         s.git("remote remove origin");
         return SyncRequest{};
       },
       [](Scene&) { return SyncOutcome{SyncOutcome::NoOrigin{}}; },
       "INFO project_sync origin=no result=no-origin project=",
       [](Scene&, const auto& runs) { EXPECT_FALSE(ran(runs, " fetch ")); }},
      {"not a git repository: no line",
       [](ProjectSync&, Scene& s) {
         // The empty list of runs asked for below means that the missing git directory is noticed
         // without starting git.
         fs::remove_all(s.project() / ".git");
         return SyncRequest{};
       },
       [](Scene&) { return failed(kSyncNotARepository); }, nullptr,
       [](Scene&, const auto& runs) { EXPECT_TRUE(runs.empty()); }},
      {"origin unreachable: nothing changes",
       [](ProjectSync&, Scene& s) {
         s.push("a.txt", "theirs\n");
         // The folder does not exist, so the fetch fails at once. The agreed file shows that
         // agreement does not carry the sync past a failed fetch.
         s.git("remote set-url origin " + q(s.at("gone.git")));
         return SyncRequest{{}, {"a.txt"}};
       },
       [](Scene&) { return failed(kSyncFetchFailed); }, "WARN project_sync fetch failed or timed out project=",
       [](Scene& s, const auto& runs) {
         EXPECT_NE(s.project_main(), s.origin_main());
         EXPECT_FALSE(ran(runs, " checkout "));
       }},
      {"origin hangs past the network budget",
       [](ProjectSync&, Scene& s) {
         // For an origin on the local disk git runs this setting as a shell command, so the fetch
         // waits out the sleep before any data flows.
         s.git("config remote.origin.uploadpack 'sleep 30; git-upload-pack'");
         return SyncRequest{};
       },
       [](Scene&) { return failed(kSyncFetchFailed); }, "WARN project_sync fetch failed or timed out",
       [](Scene&, const auto&) {}, hasty},
      {"origin without a branch",
       [](ProjectSync&, Scene& s) {
         fs::remove_all(s.project());
         // Fetching from an empty repository succeeds but brings no refs, so the failure shows up
         // when the default branch is looked for and not in the fetch.
         run(kGitCmd + " init -q --bare " + q(s.at("empty.git")) + " && " + kGitCmd + " init -q " + q(s.project()));
         s.git("remote add origin " + q(s.at("empty.git")));
         return SyncRequest{};
       },
       [](Scene&) { return failed(kSyncNoDefaultBranch); }, "WARN project_sync no default branch after fetch project="},
      {"the branch in use is not on origin",
       [](ProjectSync&, Scene& s) {
         // Leaves origin with dev alone while its HEAD still names the deleted main, so it tells
         // no default branch. The log text shows that the branch in use, work, is tried instead;
         // dev is not picked in its place.
         run(g(s.seed()) + "push -q origin main:dev && git -C " + q(s.origin()) + " branch -q -D main");
         fs::remove_all(s.project());
         run(kGitCmd + " init -q -b work " + q(s.project()));
         s.commit("w", "w");
         s.git("remote add origin " + q(s.origin()));
         return SyncRequest{};
       },
       [](Scene&) { return failed(kSyncNoDefaultBranch); },
       "WARN project_sync origin/work missing after fetch project="},
      {"an abort naming a path that is not in the tree",
       [](ProjectSync& t, Scene&) {
         // ghost.txt is neither in the folder nor known to git, so the text cannot have been read
         // correctly. Although the path was agreed to, the sync gives up instead of starting a
         // rescue.
         t.can_checkout_failure(1, untracked_abort("ghost.txt"));
         return SyncRequest{{}, {"ghost.txt"}};
       },
       [](Scene&) { return failed(kSyncUpdateFailed); },
       "WARN project_sync checkout abort named a path not in the tree project="},
      {"an abort with an unknown line inside its list",
       [](ProjectSync& t, Scene&) {
         // README does exist and was agreed to, but the unindented line after it belongs to no
         // known message. The list may therefore be incomplete, and nothing is moved on the
         // strength of it.
         t.can_checkout_failure(1,
                                "error: The following untracked working tree files would be overwritten by checkout:\n"
                                "\tREADME\nsomething else\nAborting\n");
         return SyncRequest{{}, {"README"}};
       },
       [](Scene&) { return failed(kSyncUpdateFailed); },
       "WARN project_sync checkout abort parsed incompletely project="},
      {"a checkout failing without a collision",
       [](ProjectSync& t, Scene&) {
         // The text has no list header, so no paths come out of it and the failure is not taken
         // for a collision.
         t.can_checkout_failure(1, "fatal: Unable to create '.git/index.lock': File exists.\n");
         return SyncRequest{};
       },
       [](Scene&) { return failed(kSyncUpdateFailed); },
       "WARN project_sync checkout failed (not a collision) project="},
      {"the retry names the path just moved",
       [](ProjectSync& t, Scene& s) {
         // Nothing was pushed: a.txt is in the way according to the canned text alone. The first
         // checkout leads to the rescue, and the second names the same path although it was moved,
         // so asking the user again would not help.
         s.write("a.txt", "mine\n");
         t.can_checkout_failure(1, untracked_abort("a.txt"));
         t.can_checkout_failure(2, untracked_abort("a.txt"));
         return SyncRequest{{}, {"a.txt"}};
       },
       [](Scene& s) {
         return SyncOutcome{SyncOutcome::RescueFailed{SyncRescue{(s.rescues() / "1700000000").string(), {"a.txt"}}}};
       },
       "WARN project_sync retry after rescue failed moved=1 project=",
       [](Scene& s, const auto&) { EXPECT_EQ(slurp(s.rescues() / "1700000000" / "a.txt"), "mine\n"); }},
      {"the retry names new paths only",
       [](ProjectSync& t, Scene& s) {
         // The second failure names a path that was not moved, which is a new question for the
         // user. The answer is a collision that also carries the rescue already made, so the
         // caller still learns where a.txt went.
         s.write("a.txt", "mine\n");
         s.write("b.txt", "mine b\n");
         t.can_checkout_failure(1, untracked_abort("a.txt"));
         t.can_checkout_failure(2, untracked_abort("b.txt"));
         return SyncRequest{{}, {"a.txt"}};
       },
       [](Scene& s) {
         return SyncOutcome{
             SyncOutcome::Collision{SyncRescue{(s.rescues() / "1700000000").string(), {"a.txt"}}, {"b.txt"}}};
       },
       "INFO project_sync result=collision paths=1 rescued=1 project=",
       [](Scene& s, const auto&) { EXPECT_EQ(slurp(s.project() / "b.txt"), "mine b\n"); }},
      {"nothing to move and the retry fails the same way",
       [](ProjectSync& t, Scene& s) {
         // The file is gone but still tracked, so the path is a known one with nothing to move,
         // and nothing is staged either. No rescue is reported; what remains is the empty folder
         // made for it.
         fs::remove(s.project() / "t");
         const std::string text = "error: Your local changes to the following files would be overwritten by checkout:\n"
                                  "\tt\nPlease commit your changes or stash them before you switch branches.\n"
                                  "Aborting\n";
         t.can_checkout_failure(1, text);
         t.can_checkout_failure(2, text);
         return SyncRequest{{}, {"t"}};
       },
       [](Scene&) { return failed(kSyncUpdateFailed); },
       "WARN project_sync retry after rescue failed moved=0 project=",
       [](Scene& s, const auto&) { EXPECT_TRUE(fs::is_empty(s.rescues() / "1700000000")); }},
      {"the rescue folder cannot be made: nothing moves",
       [](ProjectSync&, Scene& s) {
         s.push("a.txt", "theirs\n");
         s.write("a.txt", "mine\n");
         // A plain file in the place of the folder makes creating anything below it fail. The
         // outcome then names this path itself, not a folder for the time, with an empty list.
         spill(s.rescues(), "a file where the folder goes");
         return SyncRequest{{}, {"a.txt"}};
       },
       [](Scene& s) { return SyncOutcome{SyncOutcome::RescueFailed{SyncRescue{s.rescues().string(), {}}}}; },
       "WARN project_sync rescue failed moved=0 project=",
       [](Scene& s, const auto&) {
         EXPECT_EQ(slurp(s.project() / "a.txt"), "mine\n");
         EXPECT_NE(s.project_main(), s.origin_main());
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto scene = fresh_scene();
    const SyncRequest request = c.arrange(*this, *scene);
    // Drops the runs noted while the scene was built and arranged, as the next line does for log
    // lines, so both hold nothing but the sync's own afterwards.
    take_runs();
    log_.take();
    const SyncOutcome outcome = sync_to_origin(scene->project(), request, c.timing);
    const std::vector<std::string> runs = take_runs();
    // Evaluated after the run because some rows read refs from the scene; the checks in after make
    // sure that those refs are the right ones.
    const SyncOutcome want = c.want(*scene);
    EXPECT_EQ(outcome, want) << show(outcome) << "\nwanted " << show(want);
    const auto lines = log_.matching("project_sync");
    if (c.line == nullptr) {
      // The message is evaluated when the check fails, and then there is a line, so front() is not
      // called on an empty list.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // Leaves the whole test, so the rows after a failing one are not run; the text below it
      // needs exactly one line to look at.
      ASSERT_EQ(lines.size(), 1U) << (lines.empty() ? "no line" : lines.back());
      EXPECT_NE(lines.front().find(c.line), std::string::npos) << lines.front();
      // The path is compared in the escaped form the log uses, which may differ from the raw path.
      EXPECT_NE(lines.front().find("project=" + enginelog::value(scene->project().native())), std::string::npos)
          << lines.front();
    }
    c.after(*scene, runs);
  }
}

TEST_F(ProjectSync, ASecondRescueInTheSameSecondGetsItsOwnFolder) {
  const auto scene = fresh_scene();
  // Answers the name of the rescue folder relative to its parent. Each call ends with the project
  // on origin's state, so in the next one the new file is the only thing in the way.
  const auto rescue_one = [&](const std::string& rel, std::int64_t seconds) {
    scene->push(rel, "theirs\n");
    scene->write(rel, "mine " + rel);
    const SyncOutcome outcome = sync_to_origin(scene->project(), SyncRequest{{}, {rel}}, clock_at(seconds));
    const auto* synced = std::get_if<SyncOutcome::Synced>(&outcome.outcome);
    EXPECT_TRUE(synced != nullptr && synced->rescue) << show(outcome);
    // After a recorded failure this avoids going through a null pointer; the empty name then fails
    // the comparison below as well.
    if (synced == nullptr || !synced->rescue) return std::string();
    EXPECT_EQ(synced->rescue->moved, std::vector<std::string>{rel});
    EXPECT_EQ(slurp(fs::path(synced->rescue->dir) / rel), "mine " + rel);
    return fs::path(synced->rescue->dir).lexically_relative(scene->rescues()).string();
  };
  EXPECT_EQ(rescue_one("a.txt", kNow), "1700000000");
  // The plain name is taken, so a counter starting at 1 is added, then 2. The next second is a new
  // name and gets no counter.
  EXPECT_EQ(rescue_one("b.txt", kNow), "1700000000-1");
  EXPECT_EQ(rescue_one("c.txt", kNow), "1700000000-2");
  EXPECT_EQ(rescue_one("d.txt", kNow + 1), "1700000001");
  // Negative seconds are raised to 0, so the folder name does not begin with a minus sign.
  EXPECT_EQ(rescue_one("e.txt", -5), "0");  // a clock before 1970
}

// The index's version of a rescued path is not in the working-tree file that
// moves: the rescue keeps the staged diff as a patch beside the moved files,
// and that patch gives the staged version back.
TEST_F(ProjectSync, ARescueKeepsTheStagedVersionsAsAPatch) {
  struct Case {
    const char* what;
    std::function<SyncRequest(Scene&)> arrange;
    std::vector<std::string> moved;
    // Keyed by relative path. The first part of each key is also what the listing of the rescue
    // folder is compared with.
    std::map<std::string, std::string> rescued;  // the working-tree files in the rescue folder
    std::string patch;                           // its name in the rescue folder; empty for none
    std::map<std::string, std::string> staged;   // what the patch stages on the old head
  };
  // Sixteen bytes with a zero byte among them, so git treats the file as binary. An ordinary diff
  // would just say that such files differ; the content survives because the patch is written in
  // binary form.
  const std::string binary = std::string("staged\0\xff\xfe bytes\n", 16);
  // Leaves up to three versions of one file: the head's, "staged t" in the index and "worktree t"
  // on disk. Moving the file keeps the last one, so the patch is the one place where the middle
  // one survives.
  const auto staged_then_changed = [](Scene& s, const std::string& rel) {
    s.write(rel, "staged " + rel + "\n");
    s.git("add " + q(rel));
    s.write(rel, "worktree " + rel + "\n");
  };
  const std::vector<Case> cases = {
      {"a tracked file staged and changed again",
       [&](Scene& s) {
         s.push("t", "theirs\n");
         staged_then_changed(s, "t");
         return SyncRequest{{}, {"t"}};
       },
       {"t"}, {{"t", "worktree t\n"}}, "staged.patch", {{"t", "staged t\n"}}},
      {"a new binary file staged, another version in the tree",
       [&](Scene& s) {
         s.push("sub/a.bin", "theirs\n");
         s.write("sub/a.bin", binary);
         s.git("add sub/a.bin");
         s.write("sub/a.bin", "worktree\n");
         return SyncRequest{{}, {"sub/a.bin"}};
       },
       {"sub/a.bin"}, {{"sub/a.bin", "worktree\n"}}, "staged.patch", {{"sub/a.bin", binary}}},
      {"the user's diff settings do not shape the patch",
       [&](Scene& s) {
         s.push("t", "theirs\n");
         // Each of these settings would spoil the patch if it were followed: colour codes inside
         // the text, paths without the a/ and b/ prefixes that git apply strips, and an external
         // diff program that prints nothing and fails.
         s.git("config color.ui always");
         s.git("config diff.noprefix true");
         s.git("config diff.external false");
         staged_then_changed(s, "t");
         return SyncRequest{{}, {"t"}};
       },
       {"t"}, {{"t", "worktree t\n"}}, "staged.patch", {{"t", "staged t\n"}}},
      {"a staged file gone from the tree: nothing moves, the patch is kept",
       [&](Scene& s) {
         s.push("t", "theirs\n");
         staged_then_changed(s, "t");
         // Nothing is left to move, yet the index still holds a version found nowhere else. A
         // rescue is therefore reported with an empty list, and its folder holds the patch.
         fs::remove(s.project() / "t");
         return SyncRequest{{}, {"t"}};
       },
       {}, {}, "staged.patch", {{"t", "staged t\n"}}},
      {"a moved file holds the patch's name",
       [&](Scene& s) {
         s.push("t", "theirs\n");
         // The project has a file of its own called staged.patch, which keeps its name when it is
         // moved. The patch gives way and becomes staged-1.patch.
         s.push("staged.patch", "theirs p\n");
         s.write("staged.patch", "mine p\n");
         staged_then_changed(s, "t");
         return SyncRequest{{}, {"t", "staged.patch"}};
       },
       {"staged.patch", "t"}, {{"staged.patch", "mine p\n"}, {"t", "worktree t\n"}}, "staged-1.patch",
       {{"t", "staged t\n"}}},
      {"an untracked file only: no patch",
       [&](Scene& s) {
         s.push("a.txt", "theirs\n");
         s.write("a.txt", "mine\n");
         return SyncRequest{{}, {"a.txt"}};
       },
       {"a.txt"}, {{"a.txt", "mine\n"}}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto scene = fresh_scene();
    // Read before the sync moves main. The patch was made against this commit and can be relied on
    // to apply there, not on the new head.
    const std::string old_head = scene->project_main();
    const SyncRequest request = c.arrange(*scene);
    const SyncOutcome outcome = sync_to_origin(scene->project(), request, clock_at(kNow));
    const fs::path dir = scene->rescues() / "1700000000";
    const SyncOutcome want{SyncOutcome::Synced{SyncRescue{dir.string(), c.moved}, "main"}};
    EXPECT_EQ(outcome, want) << show(outcome) << "\nwanted " << show(want);
    EXPECT_EQ(sh_out("git -C " + q(scene->project()) + " status --porcelain"), "");

    std::set<std::string> entries;  // the rescue folder's top level
    std::error_code ec;
    // With the error code a missing folder gives an empty listing instead of an exception, and the
    // comparison of the sets then fails.
    for (const auto& entry : fs::directory_iterator(dir, ec)) entries.insert(entry.path().filename().string());
    std::set<std::string> want_entries;
    for (const auto& [rel, bytes] : c.rescued) {
      // Reduces a path to its first part: "sub/a.bin" gives "sub", and "t" has no slash, so the
      // whole name is kept.
      want_entries.insert(rel.substr(0, rel.find('/')));
      EXPECT_EQ(slurp(dir / rel), bytes) << rel;
    }
    if (!c.patch.empty()) want_entries.insert(c.patch);
    // Comparing the full sets also catches anything extra in the folder, such as a patch where
    // none is due.
    EXPECT_EQ(entries, want_entries);
    if (c.patch.empty()) continue;

    // Applied to a scratch index of the old head, the patch stages what was staged.
    const std::string index = "GIT_INDEX_FILE=" + q(scene->at("scratch-index")) + " ";
    // read-tree fills the separate index with the old head's files, and apply --cached changes
    // that index alone. The project's own index and files stay out of it, so the status checked
    // above remains true.
    run(index + g(scene->project()) + "read-tree " + old_head + " && " + index + g(scene->project()) +
        "apply --cached " + q(dir / c.patch));
    for (const auto& [rel, bytes] : c.staged) {
      // The colon form reads the file from the index, here the scratch one. It goes through a file
      // so that zero bytes are compared too.
      run("{ " + index + g(scene->project()) + "show " + q(":" + rel) + " > " + q(scene->at("shown")) + "; }");
      EXPECT_EQ(slurp(scene->at("shown")), bytes) << rel;
    }
  }
}

// git writes a message of at most 4 KiB, so a long list of files in the way
// ends inside a name. Only whole names are reported, and agreeing to them
// round by round brings the folder onto origin with every file rescued.
TEST_F(ProjectSync, AListThatGitCutsIsReportedInWholeNames) {
  const auto scene = fresh_scene();
  std::set<std::string> names;
  for (int i = 0; i < 300; ++i) {
    // Starting at 1000 keeps all numbers four digits wide, so no name is the beginning of another
    // and a cut name cannot pass for a whole one. With its tab and line break an entry takes 44
    // bytes, and 300 of them make 13200, over three times what git writes.
    const std::string name = "generated/a-file-of-a-longer-name-" + std::to_string(1000 + i) + ".txt";
    names.insert(name);
    Scene::write(scene->seed(), name, "theirs\n");
    scene->write(name, "mine " + name);
  }
  run(g(scene->seed()) + "add -A && " + g(scene->seed()) + "commit -qm gen && " + g(scene->seed()) +
      "push -q origin main");

  SyncOutcome outcome = sync_to_origin(scene->project(), SyncRequest{}, clock_at(kNow));
  const auto* first = std::get_if<SyncOutcome::Collision>(&outcome.outcome);
  ASSERT_NE(first, nullptr) << show(outcome);
  // Guards the purpose of the test: if git printed all names, the checks below would say nothing
  // about a cut list. About 90 entries fit in 4 KiB, hence the lower bound of 50 in the next
  // check.
  ASSERT_LT(first->paths.size(), names.size()) << "git is expected to cut the list";
  EXPECT_GT(first->paths.size(), 50U);
  for (const auto& path : first->paths) EXPECT_TRUE(names.contains(path)) << path;

  std::set<std::string> rescued;
  // A copy, because first points into outcome, which the loop overwrites.
  std::vector<std::string> agreed = first->paths;
  // Each round moves the agreed files and learns the next batch from the retry. At about 90 names
  // a batch, four rounds or so are enough for 300; the limit of 20 keeps a sync that makes no
  // progress from looping forever.
  for (int round = 0; round < 20 && !agreed.empty(); ++round) {
    outcome = sync_to_origin(scene->project(), SyncRequest{{}, agreed}, clock_at(kNow));
    // A collision fills the list again, and a finished sync leaves it empty, which ends the loop.
    agreed.clear();
    std::optional<SyncRescue> rescue;
    if (const auto* c = std::get_if<SyncOutcome::Collision>(&outcome.outcome)) {
      rescue = c->rescue;
      agreed = c->paths;
      for (const auto& path : agreed) EXPECT_TRUE(names.contains(path)) << path;
    } else if (const auto* s = std::get_if<SyncOutcome::Synced>(&outcome.outcome)) {
      rescue = s->rescue;
    } else {
      FAIL() << show(outcome);
    }
    ASSERT_TRUE(rescue) << show(outcome);
    for (const auto& path : rescue->moved) {
      // The folder is taken from the answer and not worked out, since all rounds share one second
      // and the later folders get a counter.
      EXPECT_EQ(slurp(fs::path(rescue->dir) / path), "mine " + path);
      rescued.insert(path);
    }
  }
  ASSERT_TRUE(std::holds_alternative<SyncOutcome::Synced>(outcome.outcome)) << show(outcome);
  // Compares whole sets: each file was moved in some round, and none was overwritten without
  // having been reported.
  EXPECT_EQ(rescued, names);
  EXPECT_EQ(scene->project_main(), scene->origin_main());
  EXPECT_EQ(sh_out("git -C " + q(scene->project()) + " status --porcelain"), "");
}

// Past what a run keeps of its standard error (16 KiB) a text of several
// lists ends anywhere.
TEST_F(ProjectSync, AnAbortPastWhatIsKeptIsReportedInWholeNames) {
  const auto scene = fresh_scene();
  std::set<std::string> names;
  std::string text;
  for (int list = 0; list < 6; ++list) {
    text += "error: The following untracked working tree files would be overwritten by checkout:\n";
    for (int i = 0; i < 250; ++i) {
      // All numbers have six digits, from 100000 to 105249, so they are unique and a cut name
      // equals no other name.
      const std::string name = "many/f" + std::to_string(100000 + list * 1000 + i);
      names.insert(name);
      // The files have to exist, because an abort that names an unknown path ends as a failure and
      // not as a collision.
      scene->write(name, "mine");
      text += "\t" + name + "\n";
    }
    text += "Please move or remove them before you switch branches.\n";
  }
  text += "Aborting\n";
  // One list takes 84 bytes of header, 250 entries of 14 bytes and 55 bytes of closing line, 3639
  // in all. Six lists come to more than 21000, and byte 16384 falls inside an entry of the fifth.
  ASSERT_GT(text.size(), std::size_t{16384});
  can_checkout_failure(1, text);
  const SyncOutcome outcome = sync_to_origin(scene->project(), SyncRequest{}, clock_at(kNow));
  const auto* collision = std::get_if<SyncOutcome::Collision>(&outcome.outcome);
  // Still a collision: the torn end must neither be reported as a path nor make the whole text
  // count as unexplained.
  ASSERT_NE(collision, nullptr) << show(outcome);
  EXPECT_FALSE(collision->paths.empty());
  for (const auto& path : collision->paths) EXPECT_TRUE(names.contains(path)) << path;
}

// Calls the rescue directly, without a checkout, to pin down which paths it moves and what it
// reports when it has to stop partway.
TEST_F(ProjectSync, TheRescueMovesWhatIsThereAndNothingFromOutsideTheFolder) {
  const auto scene = fresh_scene();
  const fs::path p = scene->project();
  spill(scene->at("outside.txt"), "outside");
  fs::create_directories(scene->at("elsewhere"));
  spill(scene->at("elsewhere/f"), "elsewhere");
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    bool ok;
    std::vector<std::string> moved;  // none moved and ok: no rescue at all
  };
  // The two refusals differ. A path that climbs out is seen before anything moves, so "a" stays in
  // place. The link is noticed when its turn comes in byte order, after "a" has moved, so the
  // failure reports that move.
  const std::vector<Case> cases = {
      {"a file, a missing path skipped", {"missing", "a"}, true, {"a"}},
      {"a folder moves whole, in byte order", {"sub/x", "d", "sub/w"}, true, {"d", "sub/w", "sub/x"}},
      {"nothing there", {"missing"}, true, {}},
      {"a path that climbs out", {"a", "../outside.txt"}, false, {}},
      {"a path through a link that leads out", {"a", "link/f"}, false, {"a"}},
  };
  int second = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back what earlier rows have moved away, so each row starts from the same files.
    for (const char* rel : {"a", "d/one", "d/two/three", "sub/w", "sub/x"}) scene->write(rel, std::string("mine ") + rel);
    std::error_code ec;
    // Removes the link itself and not the folder it leads to. Creating a link over an existing one
    // would throw.
    fs::remove(p / "link", ec);
    fs::create_directory_symlink(scene->at("elsewhere"), p / "link");
    scene->git("add sub/x");  // staged: the rescue unstages it

    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow + second++));
    const auto rescue = rescue_colliding_files(p, c.paths, now);
    // second was raised just above, so 1 is taken off again: the first row runs at kNow + 0 and
    // looks in "1700000000".
    const fs::path dir = scene->rescues() / std::to_string(kNow + second - 1);
    ASSERT_EQ(rescue.has_value(), c.ok);
    // Success and failure carry the rescue in different types; bringing both into an optional lets
    // one comparison serve them.
    const std::optional<SyncRescue> got = rescue ? *rescue : std::optional<SyncRescue>(rescue.error());
    if (c.ok && c.moved.empty()) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, (SyncRescue{dir.string(), c.moved}));
    }
    for (const auto& rel : c.moved) {
      // Asks about the entry itself without following links, so a leftover dangling link would
      // count as still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(p / rel))) << rel;
      // "d" is a folder and has no bytes of its own to read; a file two levels down stands for it
      // below.
      if (rel != "d") {
        EXPECT_EQ(slurp(dir / rel), "mine " + rel) << rel;
      }
    }
    if (std::find(c.moved.begin(), c.moved.end(), "d") != c.moved.end()) {
      EXPECT_EQ(slurp(dir / "d/two/three"), "mine d/two/three");
    }
    // Applies just to rows that name sub/x. In the others it was not part of the rescue, and its
    // staged state is left alone.
    if (c.ok && std::find(c.paths.begin(), c.paths.end(), "sub/x") != c.paths.end()) {
      EXPECT_EQ(sh_out("git -C " + q(p) + " diff --cached --name-only"), "");
    }
    EXPECT_EQ(slurp(scene->at("outside.txt")), "outside");
    EXPECT_EQ(slurp(scene->at("elsewhere/f")), "elsewhere");
  }
}

TEST_F(ProjectSync, OnlyMissingPathsAreAskedOfGit) {
  const auto scene = fresh_scene();
  const fs::path p = scene->project();
  // Commits come before the deletions below, since commit stages everything and would record the
  // removed files as deleted.
  scene->commit("sub/kept", "k");
  scene->commit("tx", "tx");
  // A check that follows links would call this one missing. The row expecting no git runs demands
  // that the link itself counts as present.
  fs::create_symlink("nowhere", p / "dangling");
  fs::remove(p / "t");   // tracked, deleted
  fs::remove(p / "tx");  // tracked, deleted: what "t*" would match as a pattern

  const fs::path unborn = scene->at("unborn");
  run(kGitCmd + " init -q " + q(unborn));
  Scene::write(unborn, "staged", "s");
  run(g(unborn) + "add staged");
  // The file now exists in the index alone. With no commit to look into, the index is all that can
  // tell this path from one git has never seen.
  fs::remove(unborn / "staged");

  struct Case {
    const char* what;
    fs::path folder;
    std::vector<std::string> named;
    bool unknown;
    std::size_t git_runs;
  };
  // An entry on disk costs no git run, a missing one costs two. So "README, ghost, t" takes 2:
  // none for README, two for ghost, and t is not reached because ghost already settles the answer.
  // Two deleted but tracked files take 4.
  const std::vector<Case> cases = {
      {"present entries: a file, a folder, a dangling link", p, {"README", "sub", "dangling"}, false, 0},
      {"nothing named", p, {}, false, 0},
      {"a tracked file deleted", p, {"t"}, false, 2},
      {"a path git never tracked", p, {"ghost"}, true, 2},
      {"a pattern is taken literally", p, {"t*"}, true, 2},
      {"the first unknown path ends the walk", p, {"README", "ghost", "t"}, true, 2},
      {"two deleted files, each asked", p, {"t", "tx"}, false, 4},
      {"a staged file in a folder without a commit", unborn, {"staged"}, false, 2},
      {"a path never staged in a folder without a commit", unborn, {"ghost"}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    take_runs();
    EXPECT_EQ(abort_names_unknown_path(c.folder, c.named), c.unknown);
    // An exact count, which fails if present paths start to cost git runs or the walk goes on past
    // its answer.
    EXPECT_EQ(take_runs().size(), c.git_runs);
  }
}

TEST_F(ProjectSync, AheadCountsTheTipsCommitsAndNeverSaysZero) {
  const auto scene = fresh_scene();
  const std::string base = scene->origin_main();
  // The history is a line of base, m1 and m2. From both tips together m1 is reached twice but
  // counted once, so {one, two} gives 2, the same as {two}.
  const std::string one = scene->commit("m1", "1");
  const std::string two = scene->commit("m2", "2");
  struct Case {
    std::vector<std::string> tips;
    const char* upstream;
    std::uint64_t ahead;
  };
  const Case cases[] = {
      {{two}, "origin/main", 2},
      {{one, two}, "origin/main", 2},
      {{one}, "origin/main", 1},
      {{base}, "origin/main", 1},  // git counts 0
      {{two}, "origin/none", 1},   // git fails
  };
  for (const Case& c : cases) {
    // The brackets make a std::string first; two plain C strings cannot be added.
    SCOPED_TRACE(c.upstream + (" " + show_list(c.tips)));
    EXPECT_EQ(ahead_count(scene->project(), c.tips, c.upstream), c.ahead);
  }
}

TEST_F(ProjectSync, AnotherWorktreeIsOneOtherThanThisFolderThatGitCanStillFind) {
  const auto scene = fresh_scene();
  const fs::path p = scene->project();
  scene->git("branch gone && git -C " + q(p) + " branch other");
  scene->git("worktree add -q " + q(scene->at("wt")) + " other");
  scene->git("worktree add -q " + q(scene->at("gone-wt")) + " gone");
  // Deleted behind git's back, so git still lists the worktree. Reporting it would send the user
  // to a folder that does not exist.
  fs::remove_all(scene->at("gone-wt"));
  EXPECT_EQ(other_worktree_with_branch(p, "other"), scene->at("wt").string());
  // Asked from the linked worktree, the project folder is the other one. What counts is the folder
  // the question comes from, not which worktree is the main one.
  EXPECT_EQ(other_worktree_with_branch(scene->at("wt"), "main"), p.string());
  EXPECT_EQ(other_worktree_with_branch(p, "main"), std::nullopt);  // this folder's own
  EXPECT_EQ(other_worktree_with_branch(p, "gone"), std::nullopt);  // its folder is gone
  // The beginning of "other": branch names are compared whole.
  EXPECT_EQ(other_worktree_with_branch(p, "oth"), std::nullopt);
  EXPECT_EQ(other_worktree_with_branch(scene->at("nothing"), "main"), std::nullopt);
}

// Abort texts as git writes them in the C locale, made in a fixture, and a few
// kept as they were once captured.
TEST_F(ProjectSync, AbortTextsGiveTheirPathsAndTellWhatTheyDoNotExplain) {
  const auto scene = fresh_scene();
  // Each scenario: a repository with a commit on main holding t, a branch
  // "to" to check out, and the folder in the state that blocks it.
  struct Made {
    const char* what;
    std::string setup;  // shell lines run in the repository
    std::vector<std::string> paths;
  };
  const std::string G = kGitCmd;
  // The setup lines start on the branch "to", commit there what will clash, go back to main and
  // leave the folder in the blocking state. In the folder row "to" has a file d where main's
  // folder has a directory with an untracked file. In the removal row x is committed on main alone
  // and then dropped from the index, so switching would delete it.
  const std::vector<Made> made = {
      {"an untracked file", "echo 2 > a.txt && " + G + " add a.txt && " + G + " commit -qm 2 && git checkout -q main && echo mine > a.txt",
       {"a.txt"}},
      {"a changed tracked file", "echo 2 > t && " + G + " commit -qam 2 && git checkout -q main && echo mine > t", {"t"}},
      {"both kinds", "echo 2 > t && echo n > new && " + G + " add -A && " + G +
                         " commit -qm 2 && git checkout -q main && echo mine > t && echo mine > new",
       {"t", "new"}},
      {"a folder with untracked files", "echo f > d && " + G + " add d && " + G +
                                            " commit -qm 2 && git checkout -q main && mkdir d && echo u > d/x",
       {"d"}},
      {"an untracked file that would be removed",
       "git checkout -q main && echo x > x && " + G + " add x && " + G + " commit -qm x && git rm -q --cached x",
       {"x"}},
      {"an ignored file", "echo 2 > a.txt && " + G + " add a.txt && " + G +
                              " commit -qm 2 && git checkout -q main && echo a.txt >> .git/info/exclude && echo mine > a.txt",
       {"a.txt"}},
  };
  struct Row {
    std::string what;
    std::string text;
    std::vector<std::string> paths;
    bool unexplained;
  };
  std::vector<Row> rows;
  int n = 0;
  for (const Made& m : made) {
    const fs::path repo = scene->at("abort-" + std::to_string(n++));
    run(G + " init -q " + q(repo) + " && cd " + q(repo) + " && echo 1 > t && " + G + " add t && " + G +
        " commit -qm 1 && git checkout -q -b to && " + m.setup);
    // Beside the repository and not inside it, where it would be one more untracked file.
    const fs::path err = repo.string() + ".err";
    // The C locale keeps git from translating the headers that the parser looks for. The checkout
    // has to fail, as otherwise there is no abort text to read. The option makes ignored files
    // block the checkout too, which the last scenario needs.
    EXPECT_FALSE(sh_ok("(LC_ALL=C LANGUAGE=C git -C " + q(repo) + " checkout --no-overwrite-ignore to 2>" + q(err) + ")"))
        << m.what;
    // An abort that git really wrote must be explained in full, hence false for all of these.
    rows.push_back({std::string("made: ") + m.what, slurp(err), m.paths, false});
  }
  // Texts that pin the parser's edges. Just one tab or four spaces are taken off, so "\t e f"
  // keeps its blank and gives " e f"; a carriage return at the end is dropped, and an entry with
  // nothing left is skipped. Once an unknown line has ended a list, later entries no longer count:
  // "\ta", "b", "\tc" gives a alone. Inside a list the indent decides first, so a file name that
  // ends like a header is still a name.
  const std::vector<Row> kept = {
      {"captured: local changes, advice off",
       "error: Your local changes to the following files would be overwritten by checkout:\n\tt\n\nAborting\n",
       {"t"},
       false},
      {"captured: two lists",
       "error: Your local changes to the following files would be overwritten by checkout:\n\tt\n"
       "Please commit your changes or stash them before you switch branches.\n"
       "error: The following untracked working tree files would be overwritten by checkout:\n\tnew\n"
       "Please move or remove them before you switch branches.\nAborting\n",
       {"t", "new"},
       false},
      {"captured: untracked files would be removed",
       "error: The following untracked working tree files would be removed by checkout:\n\tx\n"
       "Please move or remove them before you switch branches.\nAborting\n",
       {"x"},
       false},
      {"line breaks with carriage returns, four spaces, a repeat, an empty entry",
       "error: Updating the following directories would lose untracked files in them:\r\n    d\r\n\td\r\n\t\r\n\t "
       "e f\r\nAborting\r\n",
       {"d", " e f"},
       false},
      {"the other headers",
       "error: the following entries are not up to date:\n\tp\nerror: Cannot update sparse checkout: the "
       "following files would be overwritten by sparse checkout update:\n\tq\nAborting",
       {"p", "q"},
       false},
      {"hints and warnings after a list",
       "error: The following untracked working tree files would be overwritten by checkout:\n\ta\nhint: x\n"
       "warning: y\n",
       {"a"},
       false},
      {"no list at all", "fatal: 'main' is already checked out at '/x'\n", {}, false},
      {"an empty text", "", {}, false},
      {"an entry outside a list", "error: something failed:\n\ta\nAborting\n", {}, true},
      {"an entry after a list has closed",
       "error: The following untracked working tree files would be overwritten by checkout:\n\ta\nAborting\n\tb\n",
       {"a"},
       true},
      {"an unknown line right after a list",
       "error: The following untracked working tree files would be overwritten by checkout:\n\ta\nb\n\tc\n",
       {"a"},
       true},
      {"a list that lists nothing",
       "error: The following untracked working tree files would be overwritten by checkout:\nAborting\n",
       {},
       false},
      {"a tab-indented line ending like a header is an entry",
       "error: The following untracked working tree files would be overwritten by checkout:\n"
       "\tx would be removed by checkout:\n\ty\nAborting\n",
       {"x would be removed by checkout:", "y"},
       false},
  };
  rows.insert(rows.end(), kept.begin(), kept.end());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what + "\n" + r.text);
    // Both functions read the same text and are checked together: the paths alone do not tell
    // whether the list can be trusted to be complete, which is what the second answer is for.
    EXPECT_EQ(collision_paths(r.text), r.paths);
    EXPECT_EQ(checkout_abort_unexplained(r.text), r.unexplained);
  }
}

}  // namespace agents::clone::sync_test
