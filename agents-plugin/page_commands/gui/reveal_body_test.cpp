// `gui_reveal_path`'s body with a recording program as the opener, over real
// folders in a HOME of the test's own.
#include "agents-plugin/page_commands/gui/reveal_body.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace reveal_body_test {

namespace fs = std::filesystem;
using testing_support::LogCapture;

// Records the folder it is given, one a line, and the pid it ran as.
struct RecordingOpener : reveal_path::Opener {
  // Declared before program because members are built in this order, and the constructor body
  // needs both to write the script.
  fs::path record;
  reveal_path::ProgramOpener program;
  // Holds one pid per successful start, so its size also counts the openings a test has caused.
  std::vector<pid_t> pids;
  RecordingOpener(const fs::path& dir) : record(dir / "opened"), program((dir / "opener").string()) {
    // The script appends each argument on a line of its own, so one opening with one folder adds
    // exactly one newline to the record.
    testing_support::spill(dir / "opener", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
    ::chmod((dir / "opener").c_str(), 0755);
  }
  std::expected<spawn_gate::Spawned, std::string> open_folder(const fs::path& folder) override {
    auto started = program.open_folder(folder);
    if (started) pids.push_back(started->pid);
    return started;
  }
  std::string lines() const {
    std::error_code ec;
    // Before the first opening there is no record file, which reads as empty text.
    return fs::exists(record, ec) ? testing_support::slurp(record) : "";
  }
};

// Member order matters: home comes first, and both work and opener are built from its path.
struct RevealWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  // Made canonical so that the expected strings still match when the temporary home is reached
  // through a symlink.
  fs::path work = fs::canonical(home.path()) / "work";
  RecordingOpener opener{home.path()};

  RevealWorld() {
    fs::create_directories(work / "src");
    testing_support::spill(work / "src" / "main.rs", "x");
    testing_support::spill(home.path() / "notes.txt", "x");
    fs::create_directories(work / "Build.app" / "Contents");
    fs::create_directories(work / ".config");
    workspace::Agent a;
    a.id = "a1";
    a.in_place = true;
    // Copies the local agent, so the two differ only in id and in having a host, which is what
    // brings the remoteAgent refusal.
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
    return gui::gui_reveal_path_blocking(*state, "p1", agent, path, opener);
  }
};

TEST(RevealPath, OpensFoldersAndRevealsTheRestThroughTheirParent) {
  RevealWorld w;
  const std::string home = fs::canonical(w.home.path()).string();
  struct Case {
    std::string path;
    std::string opened;  // the folder given to the opener
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"~", home, "opened_folder"},
      {"  ~/notes.txt ", home, "revealed"},
      {"src/main.rs", (w.work / "src").string(), "revealed"},
      {"src", (w.work / "src").string(), "opened_folder"},
      {"Build.app", w.work.string(), "revealed"},
      {".config", (w.work / ".config").string(), "opened_folder"},
      {"/", "/", "opened_folder"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    // The record grows over the cases, so each case is judged against the count before it: with 2
    // earlier openings, the third must bring the file to 3 lines, the last one being its folder.
    const std::size_t before = w.opener.pids.size();
    ASSERT_TRUE(w.reveal(c.path)) << c.path;
    ASSERT_EQ(w.opener.pids.size(), before + 1);
    // this case's line, not an earlier case's naming the same folder
    EXPECT_TRUE(testing_support::eventually([&] {
      const std::string lines = w.opener.lines();
      return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) == before + 1 &&
             lines.ends_with(c.opened + "\n");
    })) << c.path << "\n" << w.opener.lines();
    EXPECT_EQ(logs.matching("INFO gui.reveal_path agent=a1 outcome=" + c.outcome).size(), 1u) << c.path;
  }
  // Every opener child is reaped by its waiter: none is left as a zombie.
  for (const pid_t pid : w.opener.pids) {
    // A child that has exited keeps its /proc entry until it is waited for, so the entry going
    // away shows that the waiter ran.
    EXPECT_TRUE(testing_support::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); })) << pid;
  }
}

TEST(RevealPath, Refusals) {
  RevealWorld w;
  LogCapture logs;
  // Five inputs, matched by the five log lines counted below: an overlong path, an empty one,
  // blanks only, a missing file and one with a NUL inside. The last gives its length of 6, as the
  // text would otherwise end at the NUL and become the existing folder src/.
  for (const std::string& path : {std::string(1025, 'a'), std::string(), std::string("   "), std::string("missing.rs"),
                                  std::string("src/\0x", 6)}) {
    EXPECT_EQ(w.reveal(path).error(), "fileNotFound");
  }
  EXPECT_EQ(logs.matching("INFO gui.reveal_path agent=a1 outcome=refused reason=fileNotFound").size(), 5u);
  EXPECT_EQ(w.reveal("src", "far").error(), "remoteAgent");
  EXPECT_EQ(logs.matching("INFO gui.reveal_path agent=far outcome=refused reason=remoteAgent").size(), 1u);
  // An unknown agent fails in the look-up, so its error text comes back as it is and not as one of
  // the refusal reasons.
  EXPECT_EQ(w.reveal("src", "nobody").error(), "agent not found");
  EXPECT_TRUE(w.opener.pids.empty());

  // Here the path is good and the program is absent, so the failure comes from the start itself
  // and is logged as a warning.
  reveal_path::ProgramOpener missing((w.home.path() / "no-such-opener").string());
  EXPECT_EQ(gui::gui_reveal_path_blocking(*w.state, "p1", "a1", "src", missing).error(), "openFailed");
  EXPECT_EQ(logs.matching("WARN gui.reveal_path agent=a1 outcome=failed err=").size(), 1u);
}

}  // namespace reveal_body_test
