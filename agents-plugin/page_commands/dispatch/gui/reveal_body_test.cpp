// `gui_reveal_path`'s body over the recording app, which records what the
// shell is asked to show, over real folders in a HOME of the test's own.
#include "agents-plugin/page_commands/dispatch/gui/reveal_body.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace reveal_body_test {

namespace fs = std::filesystem;
using testing_support::LogCapture;

// Members are built in this order: HOME is replaced before the app and its state are made, and it
// is restored only after both are gone.
struct RevealWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  // Canonical because the temporary folder may itself be reached through a symbolic link, and the
  // tests compare resolved paths as plain strings.
  fs::path work = fs::canonical(home.path()) / "work";

  RevealWorld() {
    fs::create_directories(work / "src");
    testing_support::spill(work / "src" / "main.rs", "x");
    testing_support::spill(home.path() / "notes.txt", "x");
    fs::create_directories(work / "Build.app" / "Contents");
    fs::create_directories(work / ".config");
    workspace::Agent a;
    a.id = "a1";
    // The agent works in the project's own folder, so relative paths such as "src/main.rs" resolve
    // against `work`.
    a.in_place = true;
    // A copy of a1 that differs only in its id and host, so a refusal for it can come only from
    // the host.
    workspace::Agent far = a;
    far.id = "far";
    far.host_id = "h1";
    workspace::Project p;
    p.id = "p1";
    p.path = work.string();
    p.agents = {a, far};
    state->store().workspace.lock()->projects = {p};
  }
  std::expected<void, std::string> reveal(std::string_view path, std::string_view agent = "a1") {
    return gui::gui_reveal_path_blocking(*state, "p1", agent, path, app);
  }
};

TEST(RevealPath, OpensFoldersAndSelectsTheRestInTheirFolder) {
  RevealWorld w;
  const std::string home = fs::canonical(w.home.path()).string();
  using Kind = api::RevealKind;
  struct Case {
    std::string path;
    std::string shown;  // the path handed to the shell
    Kind kind;
    std::string outcome;
  };
  // The cases cover "~" alone and as a prefix, blanks around a path, relative paths and the root.
  // "Build.app" and ".config" are both directories with a dot in their names, yet only the first
  // is treated as an item to select.
  const std::vector<Case> cases = {
      {"~", home, Kind::OpenFolder, "opened_folder"},
      {"  ~/notes.txt ", home + "/notes.txt", Kind::SelectItem, "revealed"},
      {"src/main.rs", (w.work / "src" / "main.rs").string(), Kind::SelectItem, "revealed"},
      {"src", (w.work / "src").string(), Kind::OpenFolder, "opened_folder"},
      {"Build.app", (w.work / "Build.app").string(), Kind::SelectItem, "revealed"},
      {".config", (w.work / ".config").string(), Kind::OpenFolder, "opened_folder"},
      {"/", "/", Kind::OpenFolder, "opened_folder"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the count of one below belongs to this case alone. The app's
    // record of reveals, by contrast, grows over the whole loop and is compared with `before`.
    LogCapture logs;
    const std::size_t before = w.app.reveals().size();
    ASSERT_TRUE(w.reveal(c.path)) << c.path;
    const auto reveals = w.app.reveals();
    ASSERT_EQ(reveals.size(), before + 1) << c.path;
    EXPECT_EQ(reveals.back(), (testing_support::RecordingApp::Reveal{c.shown, c.kind})) << c.path;
    EXPECT_EQ(logs.matching("INFO gui.reveal_path agent=a1 outcome=" + c.outcome).size(), 1u) << c.path;
  }
}

TEST(RevealPath, Refusals) {
  RevealWorld w;
  LogCapture logs;
  // The last path needs its length given: "src/\0x" is six bytes, and without the 6 the string
  // would stop at the zero byte and become "src/", a real folder that would open.
  for (const std::string& path : {std::string(1025, 'a'), std::string(), std::string("   "), std::string("missing.rs"),
                                  std::string("src/\0x", 6)}) {
    EXPECT_EQ(w.reveal(path).error(), "fileNotFound");
  }
  EXPECT_EQ(logs.matching("INFO gui.reveal_path agent=a1 outcome=refused reason=fileNotFound").size(), 5u);
  EXPECT_EQ(w.reveal("src", "far").error(), "remoteAgent");
  EXPECT_EQ(logs.matching("INFO gui.reveal_path agent=far outcome=refused reason=remoteAgent").size(), 1u);
  // An unknown agent fails in the look-up, before the path is considered.
  EXPECT_EQ(w.reveal("src", "nobody").error(), "agent not found");
  // Checked before the shell is made to fail, to show that none of the refusals above reached it.
  EXPECT_TRUE(w.app.reveals().empty());

  // The shell refuses: "openFailed", its reason logged.
  w.app.fail_reveal("no file manager");
  // "src" opened in the other test, so the only thing that can fail here is the shell.
  EXPECT_EQ(w.reveal("src").error(), "openFailed");
  EXPECT_EQ(logs.matching("WARN gui.reveal_path agent=a1 outcome=failed err=").size(), 1u);
}

}  // namespace reveal_body_test
