// The hydrate's choice of session and attribution, the transcript pick over
// real files and a scripted host listing, and the refusal without an engine.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/sessions/session_hydrate/hydrate.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace hydrate_test {

namespace fs = std::filesystem;
using workspace::AgentKind;
using workspace::UiMode;

// Base time in seconds for the agents built here. Transcript times are written as offsets from it,
// so +20 lies after an agent's creation and -1 just before it.
constexpr std::int64_t kHyCreated = 1'700'000'000;

// Sets in_place so that a local agent has a working directory without a clone; a test that wants
// the clone path clears the flag again.
workspace::Agent hy_agent(std::string id, AgentKind kind, UiMode mode, std::optional<std::string> session,
                          bool bare = false) {
  workspace::Agent a;
  a.id = std::move(id);
  a.kind = kind;
  a.ui_mode = mode;
  a.claude_session_id = std::move(session);
  a.bare = bare;
  a.created_at = kHyCreated;
  a.in_place = true;
  return a;
}

// Each expected value reads {session_id, attributed_only, pick}. The last two rows differ only in
// the bare flag: the same terminal agent without a session gets pick = true when it is not bare
// and false when it is.
TEST(HydrateChoice, SessionAndAttributionByHarnessAndMode) {
  struct Row {
    const char* what;
    workspace::Agent agent;
    gui::HydrateChoice want;
  };
  const Row rows[] = {
      {"codex with a session", hy_agent("c", AgentKind::codex, UiMode::gui, "t1"), {"t1", true, false}},
      {"muse without one", hy_agent("m", AgentKind::muse, UiMode::terminal, std::nullopt), {std::nullopt, true, false}},
      {"claude gui", hy_agent("g", AgentKind::claude, UiMode::gui, "s1"), {"s1", false, false}},
      {"claude gui without", hy_agent("g", AgentKind::claude, UiMode::gui, std::nullopt), {std::nullopt, false, false}},
      {"claude unknown mode", hy_agent("u", AgentKind::claude, UiMode::unknown, "s1"), {"s1", false, false}},
      {"claude terminal with", hy_agent("t", AgentKind::claude, UiMode::terminal, "s1"), {"s1", true, false}},
      {"claude terminal without: pick", hy_agent("t", AgentKind::claude, UiMode::terminal, std::nullopt),
       {std::nullopt, true, true}},
      {"bare terminal without: no pick", hy_agent("b", AgentKind::claude, UiMode::terminal, std::nullopt, true),
       {std::nullopt, true, false}},
  };
  for (const Row& row : rows) EXPECT_EQ(gui::choose_hydrate_session(row.agent), row.want) << row.what;
}

// Answers with a scripted listing and notes each request as "target agent folder". The result is
// keyed "r" whatever was asked, so only an agent with the id "r" finds transcripts in it.
class HyLister final : public gui::TranscriptLister {
 public:
  std::vector<gui::RemoteTranscript> entries;
  std::vector<std::string> asked;
  gui::TranscriptListing list_transcripts(std::string_view target,
                                          const std::vector<std::pair<std::string, std::string>>& requests) override {
    for (const auto& [agent, folder] : requests) asked.push_back(std::string(target) + " " + agent + " " + folder);
    std::map<std::string, std::vector<gui::RemoteTranscript>, std::less<>> m;
    m["r"] = entries;
    return m;
  }
};

// Member order matters: home is built before the state and the working directory, which is derived
// from it, and app before the state made from it. Destruction runs the other way, so the home
// outlives the state.
struct HyWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  fs::path cwd = home.path() / "work";

  // Puts one project and one host directly into the in-memory workspace, without a save. An agent
  // is remote only if the test gives it host_id "h1"; the host record alone changes nothing for
  // the others.
  explicit HyWorld(std::vector<workspace::Agent> agents) {
    fs::create_directories(cwd);
    workspace::Project p;
    p.id = "p1";
    p.path = cwd.string();
    p.agents = std::move(agents);
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    h.remote_base_root = "/home/u/.vantory/";
    // This lock ends with the constructor, so the calls under test can take the workspace mutex
    // themselves.
    auto ws = state->store().workspace.lock();
    ws->projects = {p};
    ws->hosts = {h};
  }
  // Writes a one-line transcript where the lookup expects it: the folder name comes from the
  // working directory and the file name is the session id plus ".jsonl". The line carries the same
  // directory as its cwd.
  void transcript(std::string_view session, std::int64_t mtime) {
    const fs::path folder = hydrate::projects_root(home.path()) / hydrate::cli_project_dir_name(cwd);
    fs::create_directories(folder);
    const fs::path file = folder / (std::string(session) + ".jsonl");
    std::ofstream(file) << R"({"type":"user","cwd":")" << cwd.string() << R"(","message":{"content":"hi"}})" << '\n';
    // The time is set after the write. The stream above is a temporary that closes at the end of
    // its own statement, so no later flush can replace this time with the present one.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
};

// The newest transcript is claimed by another agent: the newest unclaimed
// one is taken; one older than the agent never is.
TEST(HydrateMessage, ATerminalAgentPicksTheNewestUnclaimedTranscript) {
  HyWorld w({hy_agent("t", AgentKind::claude, UiMode::terminal, std::nullopt),
             hy_agent("holder", AgentKind::claude, UiMode::gui, "s-newest"),
             hy_agent("b", AgentKind::claude, UiMode::terminal, std::nullopt, true)});
  w.transcript("s-newest", kHyCreated + 30);
  w.transcript("s-mine", kHyCreated + 20);
  w.transcript("s-older", kHyCreated + 10);
  w.transcript("s-before", kHyCreated - 1);

  // By age the order is s-newest (+30), s-mine (+20), s-older (+10), s-before (-1). The holder has
  // s-newest as its session, so the pick falls to s-mine. The byte offset passes through
  // unchanged.
  const auto msg = gui::hydrate_message(*w.state, "p1", "t", 4096, nullptr);
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(msg->session_id, "s-mine");
  EXPECT_TRUE(msg->attributed_only);
  EXPECT_EQ(msg->cwd, w.cwd.string());
  EXPECT_EQ(msg->before_byte, 4096u);

  // Agent b sees the same folder with the same unclaimed transcripts, so the empty session comes
  // from its bare flag and not from a lack of files.
  const auto bare = gui::hydrate_message(*w.state, "p1", "b", std::nullopt, nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->session_id, std::nullopt);
  EXPECT_EQ(bare->before_byte, std::nullopt);

  // Only transcripts from before its creation: nothing is picked.
  {
    // The block releases the lock before the next call needs it. Creation moves to +31, one second
    // past the newest file at +30, which puts all four transcripts before it.
    auto ws = w.state->store().workspace.lock();
    ws->projects[0].agents[0].created_at = kHyCreated + 31;
  }
  EXPECT_EQ(gui::hydrate_message(*w.state, "p1", "t", std::nullopt, nullptr)->session_id, std::nullopt);
}

TEST(HydrateMessage, ARemoteAgentsPickComesFromItsHostsListing) {
  workspace::Agent r = hy_agent("r", AgentKind::claude, UiMode::terminal, std::nullopt);
  r.host_id = "h1";
  r.in_place = false;
  // With in_place off, this clone path is the agent's folder, and it is what the listing request
  // must name.
  r.clone_path = "/home/u/.vantory/clones/p1/r";
  HyWorld w({r, hy_agent("holder", AgentKind::claude, UiMode::gui, "s-claimed")});
  HyLister lister;
  // In the host's order; the pick walks them newest first.
  lister.entries = {{"s-old", kHyCreated + 1, 10, "cli"},
                    {"s-claimed", kHyCreated + 9, 10, "cli"},
                    {"s-new", kHyCreated + 5, 10, "cli"}};
  // Newest first the listing reads s-claimed (+9), s-new (+5), s-old (+1). The first is the
  // holder's session, so s-new is taken.
  const auto msg = gui::hydrate_message(*w.state, "p1", "r", std::nullopt, &lister);
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(msg->session_id, "s-new");
  // One call makes exactly one request, and its target is the host's alias "box", not its id "h1".
  EXPECT_EQ(lister.asked, (std::vector<std::string>{"box r /home/u/.vantory/clones/p1/r"}));
  // Without a lister, or with a host without a base folder, no session is sent.
  EXPECT_EQ(gui::hydrate_message(*w.state, "p1", "r", std::nullopt, nullptr)->session_id, std::nullopt);
  // The temporary lock is gone at the end of this statement, so the call below does not block on
  // it. The lister and the clone path stay in place; only the base folder is missing.
  w.state->store().workspace.lock()->hosts[0].remote_base_root.reset();
  EXPECT_EQ(gui::hydrate_message(*w.state, "p1", "r", std::nullopt, &lister)->session_id, std::nullopt);
}

TEST(HydrateBlocking, ErrorsOfTheSnapshotAndOfAMissingEngine) {
  workspace::Agent r = hy_agent("r", AgentKind::claude, UiMode::gui, "s1");
  r.host_id = "h1";
  workspace::Agent waiting = hy_agent("w", AgentKind::claude, UiMode::gui, "s1");
  // Neither in place nor given a clone path, so the snapshot fails with "cloneNotReady" before the
  // engine client matters.
  waiting.in_place = false;
  HyWorld w({hy_agent("local", AgentKind::claude, UiMode::gui, "s1"), r, waiting});
  gui::PluginSessions sessions;
  // The host has no engine client registered; the local client has no link.
  EXPECT_EQ(sessions.hydrate_blocking(w.app, *w.state, "p1", "r", std::nullopt).error(), "corrald not connected");
  EXPECT_EQ(sessions.hydrate_blocking(w.app, *w.state, "p1", "local", 0).error(), "corrald not connected");
  EXPECT_EQ(sessions.hydrate_blocking(w.app, *w.state, "p1", "w", std::nullopt).error(), "cloneNotReady");
  EXPECT_EQ(sessions.hydrate_blocking(w.app, *w.state, "p1", "nobody", std::nullopt).error(), "agent not found");
  // Agent r exists, but in p1: the agent is looked for only within the named project, and the
  // project's error comes first.
  EXPECT_EQ(sessions.hydrate_blocking(w.app, *w.state, "p9", "r", std::nullopt).error(), "project not found");
  // The other members are someone else's.
  EXPECT_EQ(sessions.take_thread_blocking(w.app, *w.state, "r").error(), "notBuilt");
}

}  // namespace hydrate_test
