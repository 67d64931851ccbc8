// Slash-command discovery over real `.claude` folders in a working tree and
// a HOME of the test's own, through the session services the page calls.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/sessions/local_commands/local_commands.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/agents/sessions/spawn_wiring/admission_sessions.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace local_commands_test {

namespace fs = std::filesystem;

// Creates the parent folders first, since an ofstream cannot. Binary mode writes the text byte for
// byte, so line ends reach the disk as given.
void lct_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One project "p1" with one agent "a1" over a temporary tree. Members are built in order: `home`
// comes first, so the test's HOME is in place before the state is made.
struct CommandsWorld {
  testing_support::OwnHome home;
  testing_support::TempDir tree{"vantory-commands"};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  gui::AdmissionSessions sessions{gui::SpawnSeams{}};

  explicit CommandsWorld(std::optional<std::string> host = std::nullopt) {
    workspace::Agent a;
    a.id = "a1";
    // With this set and no host, the listing reads the project's own folder; with neither it
    // answers "cloneNotReady".
    a.in_place = true;
    a.host_id = std::move(host);
    workspace::Project p;
    p.id = "p1";
    p.path = tree.path().string();
    p.agents = {a};
    state->store().workspace.lock()->projects = {p};
  }
  fs::path project() const { return tree.path() / ".claude"; }
  fs::path user() const { return home.path() / ".claude"; }
  std::vector<gui::LocalCommand> list() {
    auto got = sessions.local_commands(*state, "p1", "a1");
    // gtest evaluates the streamed text only when the check fails, so error() is not read from a
    // result that holds a value.
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<gui::LocalCommand>{};
  }
};

std::string lct_render(const std::vector<gui::LocalCommand>& cs) {
  std::string out;
  for (const auto& c : cs) out += c.name + "|" + c.scope + "|" + c.description.value_or("<none>") + "\n";
  return out;
}

// The name "review" is given by a project skill, a project command and a user command, and the
// project command wins. The other files add naming rules: a folder becomes the prefix "git:", and
// a command without front matter is still listed.
TEST(LocalCommands, ScopesNamesAndPrecedence) {
  CommandsWorld w;
  lct_write(w.project() / "skills/review/SKILL.md", "---\ndescription: the skill\n---\n");
  lct_write(w.project() / "commands/review.md", "---\ndescription: 'the project command'\n---\n");
  lct_write(w.user() / "commands/review.md", "---\ndescription: the user command\n---\n");
  lct_write(w.user() / "commands/mine.md", "no front matter\n");
  lct_write(w.project() / "commands/git/commit.md", "---\ndescription: \"commit it\"\n---\n");
  lct_write(w.project() / "commands/git/deeper/push.md", "---\n---\n");  // second level: not found
  lct_write(w.project() / "commands/notes.txt", "x");
  // The extension must be lower-case, a bare ".md" leaves no name, and dotted folders are skipped.
  lct_write(w.project() / "commands/README.MD", "x");
  lct_write(w.project() / "commands/.md", "x");
  lct_write(w.project() / "commands/.hidden/x.md", "x");
  lct_write(w.project() / "skills/empty/other.md", "x");  // no SKILL.md
  lct_write(w.project() / "skills/.dot/SKILL.md", "x");
  // An empty skill folder yields nothing. The link below is listed under its own name, "alias",
  // with the description of the skill it points to.
  fs::create_directories(w.project() / "skills/linked");
  fs::create_symlink(w.project() / "skills/review", w.project() / "skills/alias");  // links are followed
  EXPECT_EQ(lct_render(w.list()),
            "alias|project|the skill\n"
            "git:commit|project|commit it\n"
            "mine|user|<none>\n"
            "review|project|the project command\n");
}

// A folder is listed in path order, whatever order the file system yields:
// a name given twice in one folder (a namespace folder's command and a file
// named like it) resolves the same way in every run, to the later entry in
// path order (the file). Eight such pairs: a listing in the file system's
// own order would hardly keep all eight in path order.
TEST(LocalCommands, AFoldersEntriesAreTakenInPathOrder) {
  CommandsWorld w;
  std::string want;
  for (const char* ns : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"}) {
    lct_write(w.project() / "commands" / ns / "go.md", "---\ndescription: folder\n---\n");
    // For "alpha" both files give the name "alpha:go". The path element "alpha" sorts before the
    // longer "alpha:go.md", so the file's description replaces the folder's.
    lct_write(w.project() / "commands" / (std::string(ns) + ":go.md"), "---\ndescription: file\n---\n");
    want += std::string(ns) + ":go|project|file\n";
  }
  EXPECT_EQ(lct_render(w.list()), want);
}

TEST(LocalCommands, FrontMatterTable) {
  struct Case {
    std::string head;
    std::optional<std::string> want;
  };
  // Quotes are dropped only as a matching pair. A block value joins its indented lines with one
  // space and ends at the next key or at the closing line. An empty value counts as none, while a
  // missing closing line does no harm.
  const std::vector<Case> cases = {
      {"---\ndescription: plain text\n---\n", "plain text"},
      {"---\r\ndescription: \"quoted\"\r\n---\r\n", "quoted"},
      {"---\ndescription: 'mixed\"\n---\n", "'mixed\""},
      {"---\ndescription: >\n  first line\n\tsecond line\nname: x\n---\n", "first line second line"},
      {"---\ndescription: |\n  only\n---\n  after end\n", "only"},
      {"---\ndescription: >\nname: x\n", std::nullopt},
      {"---\ndescription:\n---\n", std::nullopt},
      {"---\ndescription: ''\n", std::nullopt},
      {"---\nname: x\n---\ndescription: after the end\n", std::nullopt},
      {"---\n  description: indented is not a key\n", std::nullopt},
      {"  ---  \nname: a\ndescription: trimmed opener\n", "trimmed opener"},
      {"title\n---\ndescription: x\n", std::nullopt},
      {"", std::nullopt},
      {"---\ndescription: unterminated", "unterminated"},
  };
  for (const Case& c : cases) EXPECT_EQ(gui::front_matter_description(c.head), c.want) << c.head;
}

TEST(LocalCommands, HeadIsBounded) {
  CommandsWorld w;
  // The description line lies beyond the first 8,192 bytes.
  lct_write(w.project() / "commands/long.md", "---\n" + std::string(9000, '#') + "\ndescription: late\n---\n");
  // 4 bytes of opener, 9,000 of filler and a newline put the description at byte 9,005. The
  // command is still listed, only without its description.
  auto got = w.list();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].description);
}

TEST(LocalCommands, RemoteAgentGetsNothingAndErrorsPass) {
  // Set before the listing whose log line is counted. The checks up to the reset are EXPECTs,
  // which do not leave the test, so the reset is reached.
  enginelog::set_debug_enabled(true);
  testing_support::LogCapture logs;
  CommandsWorld w(std::string("h1"));
  // A file in the local tree shows that the empty answer is a skip, not a lack of commands.
  lct_write(w.project() / "commands/x.md", "x");
  EXPECT_TRUE(w.list().empty());
  EXPECT_EQ(logs.matching("gui.local_commands agent=a1 outcome=skipped reason=remote").size(), 1u);
  enginelog::set_debug_enabled(false);

  // Asked directly, since list() would turn an error into a test failure.
  EXPECT_EQ(w.sessions.local_commands(*w.state, "p1", "nobody").error(), "agent not found");
  EXPECT_EQ(w.sessions.local_commands(*w.state, "p9", "a1").error(), "project not found");
  w.state->store().workspace.lock()->projects[0].agents[0].in_place = false;
  w.state->store().workspace.lock()->projects[0].agents[0].host_id.reset();
  EXPECT_EQ(w.sessions.local_commands(*w.state, "p1", "a1").error(), "cloneNotReady");
}

TEST(LocalCommands, BudgetAndResultCap) {
  {
    CommandsWorld w;
    testing_support::LogCapture logs;
    // Folders s0000 to s4000 are one more than the 4,000 entries allowed. None has a SKILL.md, so
    // the budget is used up with no result before the commands folder is read.
    for (int i = 0; i < 4001; ++i) fs::create_directories(w.project() / "skills" / fmt::format("s{:04}", i));
    lct_write(w.project() / "commands/after.md", "x");  // never reached: the budget is spent
    auto got = w.list();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(logs.matching("WARN discovery.truncated kind=commands entries=4000 results=0").size(), 1u);
  }
  {
    CommandsWorld w;
    testing_support::LogCapture logs;
    // 501 files stay within the entry budget but pass the cap of 500 results by one. Zero padding
    // makes text order the number order, so c500 is the one dropped.
    for (int i = 0; i < 501; ++i) lct_write(w.project() / "commands" / fmt::format("c{:03}.md", i), "x");
    auto got = w.list();
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(got.front().name, "c000");
    EXPECT_EQ(got.back().name, "c499");
    EXPECT_EQ(logs.matching("discovery.truncated kind=commands entries=501 results=500").size(), 1u);
  }
}

}  // namespace local_commands_test
