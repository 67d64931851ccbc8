// The launch's resume answers over real transcript files in a HOME of the
// test's own.
#include "agents-plugin/agents/creation/session_resume/session_resume.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace session_resume_test {
namespace {

namespace fs = std::filesystem;

// Both agents are created at this second; transcript times are offsets from it, so +10 is after
// creation and -1 before.
constexpr std::int64_t kSrCreated = 1'700'000'000;

// One project at `cwd` with two agents, of which only "other" already names a session. Member
// order matters: `app` comes before the state made from it, and `dir` before the two paths built
// on it.
struct SrWorld {
  testing_support::OwnHome own_home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  testing_support::TempDir dir{"session-resume"};
  fs::path home = dir.path() / "home";
  fs::path cwd = dir.path() / "clone";

  SrWorld() {
    fs::create_directories(cwd);
    workspace::Project p;
    p.id = "p1";
    p.path = cwd.string();
    for (const char* id : {"a1", "other"}) {
      workspace::Agent a;
      a.id = id;
      a.created_at = kSrCreated;
      if (std::string_view(id) == "other") a.claude_session_id = "s-other";
      p.agents.push_back(a);
    }
    state->store().workspace.lock()->projects = {p};
  }
  // Writes a one-line user transcript into the folder the engine derives from `cwd`, creating that
  // folder on first use.
  void transcript(std::string_view session, std::int64_t mtime, std::string_view entrypoint) {
    const fs::path folder = hydrate::projects_root(home) / hydrate::cli_project_dir_name(cwd);
    fs::create_directories(folder);
    const fs::path file = folder / (std::string(session) + ".jsonl");
    std::ofstream(file) << R"({"type":"user","cwd":")" << cwd.string() << R"(","entrypoint":")" << entrypoint
                        << R"(","message":{"content":"hi"}})" << '\n';
    // A file just written would carry the current time, so both its times are set by hand to whole
    // seconds.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // On failure this leaves only the helper; the calling test carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
};

TEST(TranscriptSessionResume, AnswersFromTheTranscriptsOfTheWorkingDirectory) {
  SrWorld w;
  gui::TranscriptSessionResume resume(w.state);
  EXPECT_FALSE(resume.has_continuable_transcript(w.home, w.cwd));
  EXPECT_EQ(resume.adopt_session(w.home, "a1", kSrCreated, w.cwd), std::nullopt);

  // The claimed session is the newest, +20 against +10 for s-mine, so choosing by time alone would
  // give a1 the wrong one.
  w.transcript("s-other", kSrCreated + 20, "cli");
  w.transcript("s-mine", kSrCreated + 10, "cli");
  w.transcript("s-before", kSrCreated - 1, "cli");
  EXPECT_TRUE(resume.has_continuable_transcript(w.home, w.cwd));
  EXPECT_TRUE(resume.transcript_exists(w.home, "s-mine", w.cwd));
  EXPECT_FALSE(resume.transcript_exists(w.home, "s-gone", w.cwd));
  EXPECT_FALSE(resume.transcript_exists(w.home, "../s-mine", w.cwd));
  // The other agent's session is claimed; the one older than the agent is not its own.
  EXPECT_EQ(resume.adopt_session(w.home, "a1", kSrCreated, w.cwd), "s-mine");
  // A claim shuts out other agents only: asked as its holder, the same files yield s-other.
  EXPECT_EQ(resume.adopt_session(w.home, "other", kSrCreated, w.cwd), "s-other");
}

TEST(TranscriptSessionResume, AdoptsNothingOnceTheStateHasGone) {
  SrWorld w;
  w.transcript("s-mine", kSrCreated + 10, "cli");
  // An empty weak_ptr locks to null just as an expired one does.
  gui::TranscriptSessionResume resume{std::weak_ptr<agents_plugin::AppState>()};
  EXPECT_EQ(resume.adopt_session(w.home, "a1", kSrCreated, w.cwd), std::nullopt);
  // The file lookup works without the state, so it still answers.
  EXPECT_TRUE(resume.transcript_exists(w.home, "s-mine", w.cwd));
}

}  // namespace
}  // namespace session_resume_test
