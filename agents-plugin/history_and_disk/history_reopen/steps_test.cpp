// The reopen's workspace steps on an in-memory record with a project folder
// in a HOME of the test's own: the add step for this computer and for a
// host, its refusals, the session and remove steps, and the log line.
#include "agents-plugin/history_and_disk/history_reopen/steps.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"

namespace steps_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace hr = history_reopen;

// Fills only what the steps look up or number by; the other fields keep their defaults.
workspace::Agent labelled(std::string id, std::string label) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.in_place = true;
  return a;
}

// Refuses with one fixed text, so a test can tell that the add step hands the admission's own
// error on unchanged.
struct Refusing final : thread_gate::CleanupAdmission {
  std::optional<std::string> admit_new_thread(const workspace::Workspace&, std::string_view) override {
    return "cleanupInProgress";
  }
  std::optional<std::string> fence_thread_roots(const workspace::Workspace&, const workspace::Project&,
                                                const workspace::Agent&) override {
    return "cleanupInProgress";
  }
};

// A fresh workspace for each case: one project with three agents, and one host. Cases build their
// own, so an agent added in one is not seen by the next.
struct Steps {
  testing_support::OwnHome home;
  // Initialised from `home`, so it must stay declared after it: members are built in the order of
  // their declaration.
  fs::path folder = home.path() / "web";
  workspace::Workspace ws;
  Steps() {
    // The folder has to exist on disk, because a local add checks for a directory at the project's
    // path.
    fs::create_directories(folder);
    workspace::Project p;
    p.id = "p1";
    p.name = "web";
    p.path = folder.string();
    // The labels carry the numbers 3 and 7 and one has none, so the next default label is "agent
    // 8".
    p.agents = {labelled("a3", "agent 3"), labelled("c7", "codex 7"), labelled("n", "notes")};
    ws.projects = {p};
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    h.remote_base_root = "/srv/v";
    ws.hosts = {h};
  }
  // The ids in list order, so a comparison catches a moved agent as well as a missing one.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& a : ws.projects[0].agents) out.push_back(a.id);
    return out;
  }
};

protocol::HistorySession titled(std::optional<std::string> title, std::optional<std::string> ai = std::nullopt) {
  protocol::HistorySession s;
  s.session_id = "s1";
  s.title = std::move(title);
  s.ai_title = std::move(ai);
  return s;
}

TEST(ReopenAddStep, ALocalAndAHostTargetGoToTheFrontWithTheChosenLabel) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    protocol::HistorySession session;
    std::string label;
  };
  // "claude 12" counts as automatic and there is no AI title, so the label falls to the default: 7
  // is the highest number in use, which gives "agent 8". "codex 2" is passed over too, but there
  // the AI title stands in, without its outer spaces. The 80 letters are cut to 60.
  const Case cases[] = {
      {"local, automatic title", std::nullopt, titled("claude 12"), "agent 8"},
      {"host, AI title", "h1", titled("codex 2", "  Tidy the build "), "Tidy the build"},
      {"local, long title", std::nullopt, titled(std::string(80, 't')), std::string(60, 't')},
  };
  for (const Case& c : cases) {
    Steps s;
    int hooked = 0;
    // Builds the clone path from the agent's id, which shows that the id is already set when the
    // hook runs.
    const hr::RecordHook hook = [&](const workspace::Project& p, workspace::Agent& a) -> std::expected<void, std::string> {
      ++hooked;
      EXPECT_EQ(p.id, "p1");
      a.clone_path = "/clones/" + a.id;
      return {};
    };
    const auto added = hr::add_step(s.ws, hr::AddRequest{"p1", c.session, c.host, hook, nullptr});
    ASSERT_TRUE(added) << c.name << ": " << added.error();
    EXPECT_EQ(added->agent.label, c.label) << c.name;
    EXPECT_EQ(added->agent.host_id, c.host) << c.name;
    EXPECT_EQ(added->project_path, s.folder.string()) << c.name;
    ASSERT_EQ(s.ws.projects[0].agents.size(), 4u) << c.name;
    // The three agents from the fixture plus the new one make four, with the new one first and the
    // same as the returned record.
    EXPECT_EQ(s.ws.projects[0].agents.front().id, added->agent.id) << c.name;
    EXPECT_EQ(s.ws.projects[0].agents.front().label, added->agent.label) << c.name;
    // the hook adjusts records made here only
    EXPECT_EQ(hooked, c.host ? 0 : 1) << c.name;
    if (!c.host) {
      EXPECT_EQ(added->agent.clone_path, "/clones/" + added->agent.id) << c.name;
    }
  }
}

TEST(ReopenAddStep, ARefusedAddLeavesTheWorkspaceAsItWas) {
  struct Case {
    const char* name;
    std::string project;
    std::optional<std::string> host;
    bool refuse_cleanup, remove_folder, hook_fails;
    std::string error;
  };
  // Each row sets off one refusal and leaves the other conditions in order, so the error can come
  // only from the check it names. The cleanup rows cover both targets because the host branch
  // passes the admission on rather than asking it itself.
  const Case cases[] = {
      {"project gone", "p9", std::nullopt, false, false, false, "historyProjectRemoved"},
      {"project gone, host", "p9", "h1", false, false, false, "historyProjectRemoved"},
      {"cleanup under way", "p1", std::nullopt, true, false, false, "cleanupInProgress"},
      {"cleanup under way, host", "p1", "h1", true, false, false, "cleanupInProgress"},
      {"folder deleted meanwhile", "p1", std::nullopt, false, true, false, "projectFolderMissing"},
      {"hook refuses", "p1", std::nullopt, false, false, true, "no clone folder"},
      {"unknown host", "p1", "h9", false, false, false, "host not found for remote agent"},
  };
  for (const Case& c : cases) {
    Steps s;
    // Removed after the fixture made it, so the project record still names a folder that is gone
    // from disk.
    if (c.remove_folder) fs::remove_all(s.folder);
    Refusing refusing;
    const hr::RecordHook hook = [&](const workspace::Project&, workspace::Agent&) -> std::expected<void, std::string> {
      if (c.hook_fails) return std::unexpected(std::string("no clone folder"));
      return {};
    };
    const auto added =
        hr::add_step(s.ws, hr::AddRequest{c.project, titled("Fix"), c.host, hook, c.refuse_cleanup ? &refusing : nullptr});
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error(), c.error) << c.name;
    // The same ids in the same order: a refused add has neither inserted nor moved an agent.
    EXPECT_EQ(s.ids(), (std::vector<std::string>{"a3", "c7", "n"})) << c.name;
  }
}

TEST(ReopenSessionAndRemoveSteps, SetTheSessionAndRollBack) {
  Steps s;
  auto set = hr::session_step(s.ws, "c7", "sess-1");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->claude_session_id, "sess-1");
  // The returned copy and the stored record are checked separately, as a change to the copy alone
  // would not be saved.
  EXPECT_EQ(s.ws.projects[0].agents[1].claude_session_id, "sess-1");
  EXPECT_EQ(set->id, "c7");
  EXPECT_EQ(hr::session_step(s.ws, "zz", "sess-1").error(), "agent not found");

  // A second agent with the same id shows that the remove step takes out every match, not just the
  // first.
  s.ws.projects[0].agents.push_back(labelled("c7", "twin"));
  hr::remove_step(s.ws, "p1", "c7");
  EXPECT_EQ(s.ids(), (std::vector<std::string>{"a3", "n"}));
  // Neither an unknown project nor an unknown agent is an error, so a roll-back can be run again
  // without harm.
  hr::remove_step(s.ws, "p9", "a3");
  hr::remove_step(s.ws, "p1", "zz");
  EXPECT_EQ(s.ids(), (std::vector<std::string>{"a3", "n"}));
}

TEST(ReopenLogLine, OutcomeHostBranchKindAndDuration) {
  testing_support::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  // The start lies 1500 ms back, and the prefix "duration_ms=15" leaves room for the time the call
  // takes: 1500 to 1599 ms match.
  hr::log_reopen(start - 1500ms, "ok", "remote", "named");
  EXPECT_EQ(hr::reopen_failed(start, "local", "historyIo"), "historyIo");
  hr::log_reopen(start + 1h, "ok", "local", "default");  // a clock that went back
  const auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  // The expected text begins at INFO, although the emitted line has a tag and a timestamp before
  // it.
  EXPECT_TRUE(events[0].starts_with("INFO corrald.history_reopen outcome=ok host=remote branch_kind=named duration_ms=15"))
      << events[0];
  EXPECT_TRUE(events[1].starts_with("INFO corrald.history_reopen outcome=historyIo host=local branch_kind=default "
                                    "duration_ms="))
      << events[1];
  // The start an hour ahead gives a negative span, which is logged as 0, so this line can be
  // compared whole.
  EXPECT_EQ(events[2], "INFO corrald.history_reopen outcome=ok host=local branch_kind=default duration_ms=0");
  EXPECT_EQ(hr::provider_project_dir(std::nullopt, "/a/b"), std::nullopt);
  // Only the parent is compared, which leaves the encoding of the folder name out of this test.
  EXPECT_EQ(hr::provider_project_dir(fs::path("/home/u/.claude/projects"), "/a/b")->parent_path(),
            fs::path("/home/u/.claude/projects"));
}

}  // namespace

}  // namespace steps_test
