// Which paths an agent may have played in the interface: resolved on this
// computer, exactly one video file each, granted on the HTML server behind
// a token of the video's own, every outcome logged.
#include "agents-plugin/agent_browser/media_serve/media_serve.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/html_serve/html_serve.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace media_serve_test {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;

// Makes a one-byte file along with the folders above it. The content is no real video, yet the
// tests below get such files granted: what counts is the name and that the path leads to a file.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(MediaServe, VideoNames) {
  // "a.b.webm" counts by its last dot, and "d\e.mov" is cut at the backslash, which leaves
  // "e.mov".
  for (const char* yes : {"a.mp4", "dir/A.MP4", "x.m4v", "x.mov", "x.ogv", "x.WebM", "a.b.webm", "d\\e.mov"})
    EXPECT_TRUE(media_serve::is_video_name(yes)) << yes;
  // In ".mp4" and "dir/.webm" the dot comes first in the name and in "a.mp4." it comes last, so
  // none of them has an extension. "a.mp4/b" is judged by "b" alone.
  for (const char* no : {".mp4", "dir/.webm", "a.mp4.", "mp4", "a.mp3", "a.mp4/b", "a.mkv", ""})
    EXPECT_FALSE(media_serve::is_video_name(no)) << no;
}

// Runs allow_media_at against temporary folders with a grant function of its own in place of the
// server: `granted` lists the accepted files in call order, and a set `scope_error` makes each
// later grant fail with that text.
class MediaServeGrant : public ::testing::Test {
 protected:
  // Declared ahead of `cwd` and `home`, whose initializers read it; members are initialized in the
  // order of their declaration.
  testing_support::TempDir dir{"vantory-media"};
  fs::path cwd = dir.path() / "work";
  fs::path home = dir.path() / "home";
  std::vector<std::string> granted;
  std::optional<std::string> scope_error;

  void SetUp() override {
    touch(cwd / "clips/Demo.MP4");
    touch(home / "videos/talk.webm");
    touch(cwd / "notes.txt");
    // A video's name that leads to a text file, to show that the name of the link is not enough.
    fs::create_symlink(cwd / "notes.txt", cwd / "fake.webm");
    fs::create_directories(cwd / "folder.mov");
  }

  // Leaving out `home_folder` means the fixture's home, not "no home". A test that wants an
  // unusable home passes an empty path, which is still a set optional.
  std::expected<std::string, std::string> grant(std::string_view path, bool remote = false,
                                                std::optional<fs::path> home_folder = std::nullopt) {
    const media_serve::AgentPlace place{cwd, remote};
    return media_serve::allow_media_at("a1", place, path, home_folder ? home_folder : std::optional(home),
                                       [&](const fs::path& file) -> std::expected<std::string, std::string> {
                                         // Answers before the push_back, so a refused file never
                                         // shows up in `granted`.
                                         if (scope_error) return std::unexpected(*scope_error);
                                         granted.push_back(file.string());
                                         return "address of " + file.string();
                                       });
  }
};

TEST_F(MediaServeGrant, ExactlyTheResolvedVideoIsAllowed) {
  LogCapture log;
  // The expected paths are canonical because a granted path has its links resolved, and the
  // temporary folder may itself lie behind one.
  const std::string demo = fs::canonical(cwd / "clips/Demo.MP4").string();
  const std::string talk = fs::canonical(home / "videos/talk.webm").string();
  // Covers the trimming of blanks and the newline, and a ".." that has to be gone from the granted
  // path.
  EXPECT_EQ(grant("  clips/../clips/Demo.MP4\n"), "address of " + demo);
  EXPECT_EQ(grant("~/videos/talk.webm"), "address of " + talk);
  EXPECT_EQ(grant(demo), "address of " + demo);
  // `demo` appears twice: allow_media_at passes a repeated request on to the grant function again.
  EXPECT_EQ(granted, (std::vector<std::string>{demo, talk, demo}));
  EXPECT_EQ(log.matching("INFO media_serve.grant agent=a1 outcome=granted").size(), 3u);
}

// "~//x" continues the home folder as a shell reads it; it never becomes /x.
TEST_F(MediaServeGrant, AHomePathStaysUnderTheHome) {
  // `demo` exists and is a video, so it would be granted if the home were dropped. Joining with
  // std::filesystem's "/" does just that when the right side is absolute, and "~/" + demo leaves
  // an absolute path after the "~/".
  const std::string demo = fs::canonical(cwd / "clips/Demo.MP4").string();
  ASSERT_TRUE(demo.starts_with('/'));
  EXPECT_EQ(grant("~/" + demo), std::unexpected(std::string("missing")));
  EXPECT_TRUE(granted.empty());
}

TEST_F(MediaServeGrant, RefusalsNameTheirReason) {
  struct Case {
    std::string path;
    std::string reason;
  };
  // The name is checked before the disk: ".webm" does not exist either, yet is "notVideo", while
  // "folder.mov" passes by name and is "missing" because it is a folder. The explicit length 7
  // keeps the zero byte in the last path; without it the string would end after "a".
  const std::vector<Case> cases{
      {"notes.txt", "notVideo"},
      {"fake.webm", "notVideo"},  // the check is repeated on the link's target
      {"folder.mov", "missing"},
      {".webm", "notVideo"},
      {"gone.mp4", "missing"},
      {std::string("a\0b.mp4", 7), "missing"},
  };
  LogCapture log;
  for (const Case& c : cases) EXPECT_EQ(grant(c.path), std::unexpected(c.reason)) << c.path;
  // The file exists on this computer, so only the remote flag can be the reason.
  EXPECT_EQ(grant("clips/Demo.MP4", true), std::unexpected(std::string("remote")));
  EXPECT_EQ(grant("~/videos/talk.webm", false, fs::path()), std::unexpected(std::string("missing")))
      << "a home that is not absolute is none";
  // Stays set for the rest of the test, so it has to follow the cases that must fail before the
  // grant.
  scope_error = "scope closed";
  EXPECT_EQ(grant("clips/Demo.MP4"), std::unexpected(std::string("scope: scope closed")));
  EXPECT_TRUE(granted.empty());
  // The three are "notes.txt", "fake.webm" and ".webm".
  EXPECT_EQ(log.matching("INFO media_serve.grant agent=a1 outcome=refused reason=notVideo").size(), 3u);
  EXPECT_EQ(log.matching("outcome=refused reason=remote").size(), 1u);
  // the shell's text is escaped in the line (a space cannot start a field)
  EXPECT_EQ(log.matching("outcome=refused reason=scope:\\u{20}scope\\u{20}closed").size(), 1u);
}

TEST(MediaServeApp, TheAgentsVideoIsGrantedOnTheApplicationsHtmlServer) {
  testing_support::OwnHome home;
  testing_support::TempDir dir{"vantory-media-app"};
  const fs::path project = dir.path() / "project";
  touch(project / "out/run.mov");
  touch(project / "out/other.mov");
  testing_support::RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  app.manage(state);
  {
    workspace::Agent here;
    here.id = "a1";
    // An agent in place works in the project's folder, so "out/run.mov" is found under `project`.
    here.in_place = true;
    workspace::Agent away;
    away.id = "r1";
    away.clone_path = "/srv/clone";
    // The host is what makes this agent remote.
    away.host_id = "h1";
    workspace::Project p;
    p.id = "p1";
    p.path = project.string();
    p.agents = {here, away};
    // The lock is a temporary that ends with this statement, before allow_media reads the same
    // state.
    state->store().workspace.lock()->projects = {p};
  }
  LogCapture log;
  const std::string run = fs::canonical(project / "out/run.mov").string();
  const auto address = media_serve::allow_media(app, "p1", "a1", "out/run.mov");
  ASSERT_TRUE(address) << address.error();
  const auto server = app.state<html_serve::HtmlServer>();
  ASSERT_TRUE(server && server->port());
  const std::string origin = fmt::format("http://127.0.0.1:{}/", *server->port());
  ASSERT_TRUE(address->starts_with(origin)) << *address;
  // The token is the 32 characters after the origin. `run` is absolute and brings the slash that
  // follows it.
  const std::string token = address->substr(origin.size(), 32);
  EXPECT_EQ(*address, origin + token + run);
  EXPECT_EQ(media_serve::allow_media(app, "p1", "a1", run), address) << "the same address again";
  // what the interface's player reads there: the file, and only it
  const auto fetch = [](const std::string& url) {
    // Prints nothing but the status code, which is what the checks compare.
    return testing_support::sh_out("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " +
                                   testing_support::sh_quote(std::string_view(url)));
  };
  EXPECT_EQ(fetch(*address), "200");
  // The neighbour in the same folder, asked for with the valid token: the grant covers the file,
  // not its folder.
  EXPECT_EQ(fetch(origin + token + fs::canonical(project / "out/other.mov").string()), "404");

  EXPECT_EQ(media_serve::allow_media(app, "p1", "r1", "out/run.mov"), std::unexpected(std::string("remote")));
  EXPECT_EQ(media_serve::allow_media(app, "p1", "a9", "out/run.mov"), std::unexpected(std::string("agent not found")));
  // The lookup fails before any grant or refusal is decided, so the unknown agent leaves no line.
  EXPECT_TRUE(log.matching("agent=a9").empty());
  EXPECT_EQ(log.matching("INFO media_serve.grant agent=a1 outcome=granted").size(), 2u);
}

}  // namespace
}  // namespace media_serve_test
