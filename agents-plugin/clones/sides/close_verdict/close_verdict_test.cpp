/*
 * Checks the clone verdict against real git repositories that shell lines build in a temporary
 * folder, with a script in place of `gh`. A fixture makes origin, project and clone, a test alters
 * them through run(), and verdict() then narrows PATH to the fixture's own bin folder and calls
 * the code under test. The outcome is compared as a value, as its JSON record, through the calls
 * the fake `gh` logged and through the captured warnings. The last two tests need no repository
 * and feed literals to the porcelain parser and the record maker.
 */
#include "agents-plugin/clones/sides/close_verdict/close_verdict.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/sides/close_verdict/close_assessment.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace agents::clone {

// gtest finds this by argument-dependent lookup, so it has to stand in the namespace of
// CloseVerdict. Without it a failed comparison would print the raw bytes of the object.
void PrintTo(const CloseVerdict& v, std::ostream* os) {
  std::string json;
  CloseAssessment::from(v.close_case).to_json(json);
  *os << json << (v.could_not_verify ? " could not verify" : "");
}

}  // namespace agents::clone

namespace verdict_test {

namespace fs = std::filesystem;
using agents::clone::assess_close_verdict;
using agents::clone::CloseAssessment;
using agents::clone::CloseCase;
using agents::clone::CloseVerdict;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::spill;

using Strings = std::vector<std::string>;

std::string q(const fs::path& path) { return sh_quote(path); }

// The compact record of a case as CloseAssessment::from makes it: `head` is
// everything up to "ahead", the rest is empty lists and couldNotVerify false.
std::string record(std::string_view head) {
  // `head` must come without the opening brace and without a trailing comma, since both are
  // supplied here.
  return "{" + std::string(head) + R"(,"localFiles":[],"nestedUnsafe":[],"couldNotVerify":false,"skippedDirs":[]})";
}

std::string json_of(const CloseCase& c) {
  std::string out;
  CloseAssessment::from(c).to_json(out);
  return out;
}

// Selects the script written as bin/gh. Absent writes none, so the pull request query cannot start
// and counts as no pull request.
enum class Gh {
  Answers,  // an open pull request for branch "feat", none for any other
  Sleeps,   // answers with one only after 6 s
  Absent,   // not on PATH
};

// A bare origin with one commit (f.txt "a", run.sh not executable, deps/
// ignored), the project folder cloned from it, and the agent's clone as a copy
// of the project; the fake `gh` writes "<working dir> <arguments>" to gh.log.
class Fixture {
 public:
  explicit Fixture(Gh gh) {
    const std::string g(kGit);
    // The seed commit is pushed before the project is cloned, so project and clone both have an
    // upstream that holds HEAD. `cp -a` copies .git and the file modes as well, so an untouched
    // fixture gives NoWork with the project and Landed without it.
    run(g + " init -q --bare " + q(origin()) + " && " + g + " clone -q " + q(origin()) + " " + q(at("seed")) +
        " && cd " + q(at("seed")) + " && echo a > f.txt && echo 'echo hi' > run.sh && chmod 644 run.sh && echo " +
        "'deps/' > .gitignore && " + g + " add -A && " + g + " commit -qm one && " + g + " push -q origin main && " +
        g + " clone -q " + q(origin()) + " " + q(project()) + " && cp -a " + q(project()) + " " + q(clone()));
    fs::create_directories(at("bin"));
    std::error_code ec;
    // The link keeps git reachable once PATH is narrowed to this folder, while a `gh` installed on
    // the machine stays out of reach.
    fs::create_symlink(sh_out("command -v git"), at("bin/git"), ec);
    const std::string log = q(at("gh.log"));
    if (gh == Gh::Answers) {
      // The arguments are padded with a space on both sides before matching, so `--head feat`
      // matches as a whole word and `--head feature` would get the empty list. The call is logged
      // first, whatever the answer.
      write_gh("echo \"$(pwd) $*\" >> " + log +
               "\ncase \" $* \" in *' --head feat '*) echo '[{\"url\":\"u\"}]' ;; *) echo '[]' ;; esac\n");
    } else if (gh == Gh::Sleeps) {
      // sleep is named by its full path because PATH holds nothing but the fixture's bin folder
      // when the script runs. Six seconds outlast the 5 s network timeout, so the pull request it
      // would print must not count.
      write_gh("echo \"$(pwd) $*\" >> " + log + "\n/bin/sleep 6\necho '[{\"url\":\"u\"}]'\n");
    }
  }

  fs::path at(std::string_view rel) const { return dir_.path() / rel; }
  fs::path origin() const { return at("origin.git"); }
  fs::path project() const { return at("project"); }
  fs::path clone() const { return at("clone"); }

  // Runs `line` with $O, $P and $C the origin, project and clone, and $G git.
  void run(const std::string& line) const {
    // The newline before the closing brace ends the last command, so `line` needs no semicolon of
    // its own. A name such as "$O-lib.git" expands to "origin.git-lib.git" beside the clone, which
    // keeps helper repositories outside the tree under test.
    const std::string full = "O=" + q(origin()) + "; P=" + q(project()) + "; C=" + q(clone()) + "; G=" +
                             sh_quote(kGit) + "; { " + line + "\n}";  // the caller's own redirections kept
    // A failed assertion leaves only this function, which must return void for that. The
    // constructor or test that called it carries on with the failure recorded.
    ASSERT_TRUE(sh_ok(full)) << line;
  }

  // Without a project the tree comparison is skipped and git state alone decides, as for an
  // orphaned clone. The default pattern is what makes a stray build.log in the clone harmless.
  CloseVerdict verdict(bool with_project, const Strings& patterns = {"*.log"}) const {
    testing_support::PathGuard path(at("bin").string());  // git and the fake gh only
    return assess_close_verdict(clone(), with_project ? std::optional(project()) : std::nullopt, patterns);
  }

  // gh.log does not exist until the fake has run. Cases that expect no call rely on an empty
  // string coming back then.
  std::string gh_calls() const { return testing_support::slurp(at("gh.log")); }

 private:
  void write_gh(const std::string& body) const {
    spill(at("bin/gh"), "#!/bin/sh\n" + body);
    fs::permissions(at("bin/gh"), fs::perms::owner_all);
  }

  testing_support::TempDir dir_{"vantory-verdict"};
};

class CloseVerdictTest : public ::testing::Test {
 protected:
  testing_support::OwnHome home_;
  testing_support::LogCapture log_;
};

TEST_F(CloseVerdictTest, EachSituationGivesItsCaseAndRecord) {
  using L = CloseCase::Landed;
  using P = CloseCase::PushedNoPr;
  using O = CloseCase::OnlyLocal;
  using N = CloseCase::NoWork;
  // Ends in a bare `push -q`, so a case can either push to the existing upstream or append " -u
  // origin feat" to create one for a new branch.
  const std::string pushed = " && $G -C \"$C\" commit -qam two && $G -C \"$C\" push -q";
  struct Case {
    std::string name;
    std::string setup;  // shell line with $O, $P, $C, $G
    CloseVerdict want;
    std::string json;
    std::string gh_branch;  // the branch `gh` is asked about, empty when it must not run
    bool with_project = true;
    Gh gh = Gh::Answers;
  };
  // Landed and NoWork carry no fields, so the hasRemote in their records is set by
  // CloseAssessment::from: true for landed, false for noWork.
  const std::string kOnlyLocalRemote = R"("case":"onlyLocal","hasRemote":true,"dirty":false,"ahead":false)";
  const std::string kNoWork = R"("case":"noWork","hasRemote":false,"dirty":false,"ahead":false)";
  const std::string kLanded = R"("case":"landed","hasRemote":true,"dirty":false,"ahead":false)";
  // Some rows fall through the project comparison and are decided by git state. Changing f.txt in
  // the project leaves the clone clean with HEAD in origin/main, hence Landed. A dirty nested
  // repository gives OnlyLocal with dirty false, because deps/ is ignored and the flag describes
  // the outer clone alone. A commit that another origin branch holds is still listed by
  // `@{u}..HEAD`, but head_on_origin clears ahead, so the verdict goes on to ask `gh` about main.
  const Case cases[] = {
      {"no .git", "rm -rf \"$C/.git\"", {{O{false, false, false}}, false},
       record(R"("case":"onlyLocal","hasRemote":false,"dirty":false,"ahead":false)"), ""},
      {"untracked content differs", "echo a > \"$P/notes.txt\" && echo b > \"$C/notes.txt\"", {{N{}}, false},
       record(kNoWork), ""},
      {"OS clutter only in the clone", "echo x > \"$C/.DS_Store\" && mkdir \"$C/sub\" && echo y > \"$C/sub/Thumbs.db\"",
       {{N{}}, false}, record(kNoWork), ""},
      {"promote-ignore match only in the clone", "echo l > \"$C/build.log\"", {{N{}}, false}, record(kNoWork), ""},
      {"untracked file only in the clone", "echo n > \"$C/new.txt\"", {{O{true, true, false}}, false},
       record(R"("case":"onlyLocal","hasRemote":true,"dirty":true,"ahead":false)"), ""},
      {"executable bit, fileMode false", "chmod +x \"$C/run.sh\" && git -C \"$C\" config core.fileMode false",
       {{N{}}, false}, record(kNoWork), ""},
      {"executable bit", "chmod +x \"$C/run.sh\"", {{O{true, true, false}}, false},
       record(R"("case":"onlyLocal","hasRemote":true,"dirty":true,"ahead":false)"), ""},
      // Same size, same times as far as git's index knows: only the bytes differ.
      {"tracked bytes differ", "printf 'b\\n' > \"$P/f.txt\"",
       {{L{}}, false}, record(kLanded), ""},
      {"dirty nested repository",
       "$G init -q --bare \"$O-lib.git\" && $G clone -q \"$O-lib.git\" \"$P/deps/lib\" 2>/dev/null && echo x > "
       "\"$P/deps/lib/x\" && $G -C \"$P/deps/lib\" add x && $G -C \"$P/deps/lib\" commit -qm x && $G -C "
       "\"$P/deps/lib\" push -q origin main && cp -a \"$P/deps\" \"$C/\" && echo more >> \"$C/deps/lib/x\"",
       {{O{true, false, false}}, false}, record(kOnlyLocalRemote), ""},
      {"no upstream", "$G -C \"$C\" checkout -q -b work && echo c > \"$C/f.txt\" && $G -C \"$C\" commit -qam c",
       {{O{true, false, false}}, false}, record(kOnlyLocalRemote), ""},
      {"unpushed commit", "echo c > \"$C/f.txt\" && $G -C \"$C\" commit -qam c", {{O{true, false, true}}, false},
       record(R"("case":"onlyLocal","hasRemote":true,"dirty":false,"ahead":true)"), ""},
      {"unpushed commit that an origin branch holds",
       "echo c > \"$C/f.txt\" && $G -C \"$C\" commit -qam c && $G -C \"$C\" push -q origin HEAD:refs/heads/other",
       {{P{"main"}}, false}, record(R"("case":"pushedNoPr","branch":"main","hasRemote":true,"dirty":false,"ahead":false)"),
       "main"},
      {"unpushed commit below an origin branch's head",
       "echo c > \"$C/f.txt\" && $G -C \"$C\" commit -qam c && echo d > \"$C/f.txt\" && $G -C \"$C\" commit -qam d && "
       "$G -C \"$C\" push -q origin HEAD:refs/heads/other && $G -C \"$C\" reset -q --hard HEAD~1",
       {{P{"main"}}, false}, record(R"("case":"pushedNoPr","branch":"main","hasRemote":true,"dirty":false,"ahead":false)"),
       "main"},
      {"landed", "echo c > \"$C/f.txt\"" + pushed, {{L{}}, false}, record(kLanded), ""},
      {"landed without a project folder", "", {{L{}}, false}, record(kLanded), "", false},
      {"landed by an open pull request",
       "$G -C \"$C\" checkout -q -b feat && echo c > \"$C/f.txt\"" + pushed + " -u origin feat", {{L{}}, false},
       record(kLanded), "feat"},
      {"pushed without a pull request",
       "$G -C \"$C\" checkout -q -b topic && echo c > \"$C/f.txt\"" + pushed + " -u origin topic", {{P{"topic"}}, false},
       record(R"("case":"pushedNoPr","branch":"topic","hasRemote":true,"dirty":false,"ahead":false)"), "topic"},
      {"pushed, no gh", "$G -C \"$C\" checkout -q -b feat && echo c > \"$C/f.txt\"" + pushed + " -u origin feat",
       {{P{"feat"}}, false},
       record(R"("case":"pushedNoPr","branch":"feat","hasRemote":true,"dirty":false,"ahead":false)"), "", true,
       Gh::Absent},
      // The upstream ref names an object the clone does not have.
      {"rev-list fails",
       "echo c > \"$C/f.txt\" && $G -C \"$C\" commit -qam c && echo 1111111111111111111111111111111111111111 > "
       "\"$C/.git/refs/remotes/origin/main\"",
       {{O{true, false, false}}, true}, record(kOnlyLocalRemote), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets fresh repositories, since its setup commits, pushes or deletes in them.
    Fixture fx(c.gh);
    if (!c.setup.empty()) fx.run(c.setup);
    // Lines captured before the verdict are taken out, so the warning check below concerns this
    // row alone.
    log_.take();
    const CloseVerdict got = fx.verdict(c.with_project);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(json_of(got.close_case), c.json);
    // The whole log is compared, so a second call, another working directory or changed arguments
    // would fail too.
    EXPECT_EQ(fx.gh_calls(), c.gh_branch.empty()
                                 ? ""
                                 : fx.clone().string() + " pr list --head " + c.gh_branch + " --state open --json url\n");
    const auto warned = log_.matching("close_assessment.push_unverified");
    if (got.could_not_verify) {
      EXPECT_EQ(warned, Strings{"[vantory] WARN close_assessment.push_unverified reason=revListFailed outcome=onlyLocal"});
    } else {
      EXPECT_TRUE(warned.empty());
    }
  }
}

TEST_F(CloseVerdictTest, ASlowGhMeansNoPullRequestAtItsDeadline) {
  Fixture fx(Gh::Sleeps);
  fx.run("$G -C \"$C\" checkout -q -b feat && echo c > \"$C/f.txt\" && $G -C \"$C\" commit -qam c && $G -C \"$C\" push "
         "-q -u origin feat");
  // Started after the setup, so its commits and pushes are not timed.
  const auto start = std::chrono::steady_clock::now();
  const CloseVerdict got = fx.verdict(true);
  const auto took = std::chrono::steady_clock::now() - start;
  // The script would name a pull request if it were waited for, which would give Landed.
  // PushedNoPr shows that the late answer was dropped.
  EXPECT_EQ(got, (CloseVerdict{{CloseCase::PushedNoPr{"feat"}}, false}));
  // The lower bound shows that the query really ran into its 5 s timeout and did not fail at once.
  // The upper one allows that timeout, the 1 s grace and 1.5 s for the git commands.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::milliseconds(7500));
}

TEST_F(CloseVerdictTest, NestedRepositoriesThatCloseWouldLose) {
  Fixture fx(Gh::Absent);
  // Each nested repository below $C/deps: pushed (safe), dirty, with an
  // unpushed commit, without an upstream, without commits (safe), with its
  // git directory outside the clone (safe however unpushed), with an unpushed
  // commit that another origin branch holds (safe).
  fx.run(
      "cd \"$C\" && mkdir deps && for r in pushed dirty ahead held; do $G init -q --bare \"$O-$r.git\" && $G clone -q "
      "\"$O-$r.git\" deps/$r 2>/dev/null && echo 1 > deps/$r/x && $G -C deps/$r add x && $G -C deps/$r commit -qm x "
      "&& $G -C deps/$r push -q origin main; done && "
      "echo 2 >> deps/dirty/x && "
      "echo 2 >> deps/ahead/x && $G -C deps/ahead commit -qam y && "
      "echo 2 >> deps/held/x && $G -C deps/held commit -qam y && $G -C deps/held push -q origin HEAD:refs/heads/b && "
      "$G init -q deps/local && echo 1 > deps/local/x && $G -C deps/local add x && $G -C deps/local commit -qm x && "
      "$G init -q deps/empty && "
      "$G init -q --separate-git-dir \"$O-outside\" deps/outside && echo 1 > deps/outside/x && $G -C deps/outside "
      "add x && $G -C deps/outside commit -qm x");
  // The function is called directly here, not through verdict(), so PATH has to be narrowed by
  // hand.
  testing_support::PathGuard path(fx.at("bin").string());
  // deps/local is listed for want of an upstream, while deps/empty passes because its HEAD names
  // no commit. deps/outside passes because its .git file points beyond the clone, a test made only
  // after the one for uncommitted changes. The order is that of the sorted result.
  EXPECT_EQ(agents::clone::unsafe_nested_repos(fx.clone()), (Strings{"deps/ahead", "deps/dirty", "deps/local"}));
}

TEST(PorcelainIsClean, OnlyOsClutterIsClean) {
  struct Case {
    std::string_view text;
    bool clean;
  };
  // The path starts at the fourth byte of a line. For "R  notes.txt -> .DS_Store" that leaves
  // "notes.txt -> .DS_Store", and the part after the arrow is judged. The .bak row shows that a
  // clutter name must match in full, not as a prefix.
  const Case cases[] = {
      {"", true},
      {"\n  \n", true},
      {"?? .DS_Store\n?? sub/Thumbs.db\n M a/Desktop.ini\n", true},
      {"R  notes.txt -> .DS_Store\n", true},  // a rename counts by its new path
      {"R  .DS_Store -> notes.txt\n", false},
      {"?? .DS_Store\n M src/a.rs\n", false},
      {"?? \n", false},  // a line of three bytes has no path, and an empty path is no clutter
      {"?? .DS_Store.bak\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::clone::porcelain_is_clean(c.text), c.clean) << c.text;
}

TEST(CloseAssessmentFrom, OnlyPushedNoPrHasABranchAndOnlyOnlyLocalHasFlags) {
  // An unnamed branch is still written, as an empty string.
  EXPECT_EQ(json_of({CloseCase::PushedNoPr{""}}),
            record(R"("case":"pushedNoPr","branch":"","hasRemote":true,"dirty":false,"ahead":false)"));
  // One flag is set at a time here and below, so dirty and ahead swapped in the record would show.
  EXPECT_EQ(json_of({CloseCase::OnlyLocal{false, true, false}}),
            record(R"("case":"onlyLocal","hasRemote":false,"dirty":true,"ahead":false)"));
  EXPECT_EQ(json_of({CloseCase::OnlyLocal{false, false, true}}),
            record(R"("case":"onlyLocal","hasRemote":false,"dirty":false,"ahead":true)"));
}

}  // namespace verdict_test
