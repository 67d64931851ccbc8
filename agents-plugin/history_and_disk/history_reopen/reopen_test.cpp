// The reopen of a past session against real git repositories (a project with
// a bare origin) in a HOME of the test's own, an in-memory workspace store and
// a stand-in engine: the refusals, the label, the clone and the transcript
// folder, the rollback after a refused preparation, an in-place agent, and a
// remote agent's branch.
#include "agents-plugin/history_and_disk/history_reopen/reopen.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>

#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"

namespace history_reopen_reopen_test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::git_in;
using testing_support::sh_ok;
using testing_support::sh_quote;

// Acts on a copy and puts it in place only when the change succeeds, so a failed change leaves
// `ws` as it was. The tests set up and read `ws` directly, without the lock, while no reopen is
// running.
class MemoryStore final : public history_reopen::ReopenStore {
 public:
  workspace::Workspace ws;
  int fail_update = -1;  // the update (counting from 0) that fails
  int updates = 0;
  std::expected<workspace::Workspace, std::string> snapshot() override {
    std::lock_guard lock(mutex);
    return ws;
  }
  std::expected<void, std::string> update(const history_reopen::Change& change) override {
    std::lock_guard lock(mutex);
    // The count goes up after the comparison, so 1 fails the second update and -1 fails none. The
    // failure comes before the change runs, and a failed update is counted as well.
    if (updates++ == fail_update) return std::unexpected(std::string("disk full"));
    workspace::Workspace copy = ws;
    if (auto done = change(copy); !done) return done;
    ws = std::move(copy);
    return {};
  }
  std::mutex mutex;
};

// One mutex and one condition variable serve both directions: a query tells the test that it has
// arrived, and the test tells the query to go on.
class StandIn final : public history::HistorySource {
 public:
  std::vector<protocol::HistorySession> sessions;
  std::optional<history::HistoryQueryError> query_error;
  // The plain ready outcome names no branch, so the branch in the session list is the one that
  // takes effect.
  history::PrepareOutcome prepare = history::PrepareReady{};
  bool hold = false;                         // queries wait until released
  // Noted for refused preparations too, which is how a test learns the folder of an agent that has
  // been rolled back.
  std::vector<std::string> targets;

  bool refresh() override { return true; }
  std::expected<history::HistoryReply, history::HistoryQueryError> query(const std::string&,
                                                                       const std::vector<std::string>&, std::uint32_t,
                                                                       std::chrono::milliseconds) override {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so wait_for_query() returns once a reopen has got as far as its
    // query, even while that query is held.
    ++waiting_;
    cv_.notify_all();
    // The wait gives up the mutex, without which release() could not get in. With `hold` unset the
    // query passes straight through.
    cv_.wait(lock, [&] { return !hold; });
    if (query_error) return std::unexpected(*query_error);
    return history::HistoryReply{sessions, false, 0, 0};
  }
  history::PrepareOutcome prepare_reopen(const std::string&, const std::string& target,
                                         std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    targets.push_back(target);
    return prepare;
  }
  void wait_for_query() {
    std::unique_lock lock(mutex_);
    // The count is not lowered again, so this waits for the first query only.
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold = false;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
};

workspace::Agent agent(std::string id, std::string label, std::optional<std::string> host = std::nullopt,
                       std::optional<std::string> session = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.host_id = std::move(host);
  a.claude_session_id = std::move(session);
  // Seeded agents are in place, so none of them needs a clone folder on disk.
  a.in_place = true;
  return a;
}

protocol::HistorySession session(std::string id, std::optional<std::string> title,
                                 std::optional<std::string> branch = std::nullopt) {
  protocol::HistorySession s;
  s.session_id = std::move(id);
  s.cwd = "/x";
  s.title = std::move(title);
  s.branch = std::move(branch);
  return s;
}

// `ctx` holds pointers to the store, cache and state of this same object, so a World must stay
// where it was built. `home` comes first because the project path is made from it.
struct World {
  testing_support::OwnHome home;
  fs::path project = home.path() / "web";
  MemoryStore store;
  history::HistoryCache cache;
  history_reopen::ReopenState state;
  std::shared_ptr<StandIn> local = std::make_shared<StandIn>();
  std::shared_ptr<StandIn> remote = std::make_shared<StandIn>();
  history_reopen::ReopenContext ctx;

  // Without git the project is a plain folder, and a reopen then makes an agent in place and no
  // clone.
  explicit World(bool git = true) {
    fs::create_directories(project);
    if (git) {
      const fs::path origin = home.path() / "origin.git";
      // The project gets one empty commit, pushed to "main" of a bare origin, so that there is
      // something to clone and an origin to take over.
      EXPECT_TRUE(sh_ok(std::string(testing_support::kGit) + " init -q --bare " + sh_quote(origin)));
      EXPECT_TRUE(sh_ok(git_in(project) + "init -q && " + git_in(project) + "commit -q --allow-empty -m one && " +
                        git_in(project) + "remote add origin " + sh_quote(origin) + " && " + git_in(project) +
                        "push -q origin main"));
    }
    workspace::Project p;
    p.id = "3f9a1c2b";
    p.name = "web";
    p.path = project.string();
    // The highest number among these labels is 7, so the next numbered agent is "agent 8".
    p.agents = {agent("a2", "agent 2"), agent("c7", "codex 7")};
    store.ws.projects = {p};
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    h.remote_base_root = "/srv/v";
    store.ws.hosts = {h};
    // This computer's source stands at index 0, where a later test swaps in another one.
    ctx.sources = {{std::nullopt, std::nullopt, nullptr, local}, {"h1", "/srv/v", nullptr, remote}};
    ctx.query_timeout = 1s;
    ctx.prepare_timeout = 1s;
    ctx.store = &store;
    ctx.cache = &cache;
    ctx.clone_dir = [](const workspace::Project& p, const workspace::Agent& a) {
      return agents::clone::agent_clone_dir(p.name, p.id, a.label, a.id);
    };
    ctx.clone_guard = [](std::string_view) { return std::make_shared<std::mutex>(); };
    ctx.state = &state;
    // Both folders lie under the test's own home, so clones and transcripts stay out of the real
    // one.
    ctx.local_clones_root = home.path() / ".vantory" / "projects";
    ctx.claude_projects = home.path() / ".claude" / "projects";
  }
  auto reopen(const std::string& sid, std::optional<std::string> host = std::nullopt) {
    return history_reopen::reopen(ctx, sid, host, "3f9a1c2b");
  }
  std::vector<std::string> agent_ids() {
    std::vector<std::string> out;
    for (const auto& a : store.ws.projects[0].agents) out.push_back(a.id);
    return out;
  }
};

// Follows a reopen from end to end: label, clone, place in the list, saved session id, log line
// and released claim.
TEST(HistoryReopen, ALocalSessionBecomesAnAgentWithItsOwnClone) {
  World w;
  w.store.ws.projects[0].agents.push_back(agent("r1", "claude 3", "h1", "s1"));  // another host's hold
  w.local->sessions = {session("s1", "agent 4")};
  testing_support::LogCapture capture;
  const auto made = w.reopen("s1");
  ASSERT_TRUE(made) << made.error();
  // A title such as "agent 4" looks like a numbered label and is not kept. The new number is one
  // above the highest in the project, 7 + 1.
  EXPECT_EQ(made->label, "agent 8");
  EXPECT_EQ(made->claude_session_id, "s1");
  EXPECT_FALSE(made->in_place);
  ASSERT_TRUE(made->clone_path);
  EXPECT_TRUE(fs::exists(fs::path(*made->clone_path) / ".git"));
  EXPECT_EQ(w.local->targets, std::vector<std::string>{*made->clone_path});
  EXPECT_EQ(w.agent_ids().front(), made->id) << "first in the project's list";
  EXPECT_EQ(w.store.ws.projects[0].agents.front().claude_session_id, "s1") << "saved";
  // The space at the end of the search text keeps out the longer names, such as
  // "corrald.history_reopen_clone_failed".
  const auto lines = capture.matching("corrald.history_reopen ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO corrald.history_reopen outcome=ok host=local branch_kind=default duration_ms="),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(w.state.in_flight.empty());

  // The first claim is released by now, so this refusal comes from the session id saved with the
  // new agent.
  EXPECT_EQ(w.reopen("s1").error(), "historyAlreadyOpen") << "this computer's agent now holds it";
}

// Each case sets up one obstacle and leaves what the earlier ones changed in place. No repository
// is needed, since none of them gets as far as a clone.
TEST(HistoryReopen, RefusalsBeforeAnyAgentIsMade) {
  World w(false);
  w.store.ws.projects[0].agents.push_back(agent("old", "claude 1", std::nullopt, std::nullopt));
  // A session in an agent's history counts as held, though the agent has no current session.
  w.store.ws.projects[0].agents.back().session_history = {"held"};
  EXPECT_EQ(w.reopen("held").error(), "historyAlreadyOpen");
  EXPECT_EQ(history_reopen::reopen(w.ctx, "s1", std::nullopt, "gone").error(), "historyProjectRemoved");
  EXPECT_EQ(w.reopen("s1", "h2").error(), "historyHostOffline") << "no source for the host";
  // The source for "h1" is still in the context, so the missing host record alone causes the
  // refusal.
  w.store.ws.hosts.clear();
  EXPECT_EQ(w.reopen("s1", "h1").error(), "historyHostOffline") << "no host record";
  w.local->query_error = history::HistoryQueryError::Unsupported;
  EXPECT_EQ(w.reopen("s1").error(), "historyUnsupported");
  w.local->query_error = history::HistoryQueryError::Unavailable;
  EXPECT_EQ(w.reopen("s1").error(), "historyHostOffline");
  w.local->query_error.reset();
  // The project is still in the workspace; only its folder on disk is gone.
  fs::remove_all(w.project);
  EXPECT_EQ(w.reopen("s1").error(), "historyProjectRemoved") << "the project's folder was deleted";
  EXPECT_EQ(w.agent_ids(), (std::vector<std::string>{"a2", "c7", "old"}));
  // Not even a failed update was tried, so the refusals left the store untouched.
  EXPECT_EQ(w.store.updates, 0);
}

TEST(HistoryReopen, TwoReopensOfOneSessionAtOnce) {
  World w(false);
  w.local->hold = true;
  auto first = std::async(std::launch::async, [&] { return w.reopen("s1"); });
  // By the time of its query the first reopen has its claim. Without this wait the second call
  // could get there first and be held up itself.
  w.local->wait_for_query();
  // Runs while queries are still held, so it can return only because it is refused before asking
  // the source.
  EXPECT_EQ(w.reopen("s1").error(), "historyAlreadyOpen");
  EXPECT_EQ(w.state.in_flight.size(), 1u);
  w.local->release();
  // The refused call must not have released the claim of the first, which goes on to succeed.
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(w.state.in_flight.empty());
}

TEST(HistoryReopen, LabelsFromTheSessionCutTo60Characters) {
  // The result "agent 8" below shows that "codex 7" is counted whatever its word, while "Agent 99"
  // with a capital is not.
  const std::vector<workspace::Agent> agents{agent("a", "agent 2"), agent("b", "codex 7"), agent("c", "Agent 99")};
  auto with = [](std::optional<std::string> title, std::optional<std::string> ai) {
    auto s = session("s", std::move(title));
    s.ai_title = std::move(ai);
    return std::optional(s);
  };
  EXPECT_EQ(history_reopen::reopen_label(with("agent 4", ""), agents), "agent 8");
  // The session's own title wins over the AI title, and the spaces around it are cut off.
  EXPECT_EQ(history_reopen::reopen_label(with("  Fix login  ", "AI"), agents), "Fix login");
  // A title that looks like a numbered label gives way to the AI title. With an empty one, as in
  // the first case, a new number is used.
  EXPECT_EQ(history_reopen::reopen_label(with("claude 7", " Tidy up "), agents), "Tidy up");
  EXPECT_EQ(history_reopen::reopen_label(std::nullopt, {}), "agent 1");
  const std::string eighty(80, 'x');
  EXPECT_EQ(history_reopen::reopen_label(with(eighty, std::nullopt), agents), std::string(60, 'x'));
  // 59 letters, a space, then more: the cut ends in a space, trimmed away
  EXPECT_EQ(history_reopen::reopen_label(with(std::string(59, 'y') + " zzz", std::nullopt), agents),
            std::string(59, 'y'));
  // The two-byte letter comes after 70 others, past the cut at 60, so the length in bytes is 60 as
  // well.
  EXPECT_EQ(history_reopen::reopen_label(with(std::string(70, 'e') + "é", std::nullopt), agents).size(), 60u);
}

// The first part checks the clone and the log line under the usual folder names; the second goes
// through the kinds of refusal with a transcript already written.
TEST(HistoryReopen, ARefusedPreparationUndoesTheAgentItsCloneAndTranscriptFolder) {
  World w;
  w.local->sessions = {session("s1", "Fix login")};
  w.local->prepare = history::PrepareRefused{"historyTargetExists"};
  // The id "x" only affects the last part of the path, so the parent folder is the same for the id
  // the agent really gets.
  const auto expected_clone =
      agents::clone::agent_clone_dir("web", "3f9a1c2b", "Fix login", "x").value().parent_path();
  testing_support::LogCapture capture;
  const auto made = w.reopen("s1");
  EXPECT_EQ(made.error(), "historyIo");
  ASSERT_EQ(w.local->targets.size(), 1u);
  const fs::path clone = w.local->targets[0];
  EXPECT_FALSE(fs::exists(clone)) << "the clone is removed";
  EXPECT_EQ(clone.parent_path(), expected_clone);
  EXPECT_EQ(w.agent_ids(), (std::vector<std::string>{"a2", "c7"}));
  EXPECT_EQ(capture.matching("outcome=historyIo host=local").size(), 1u);

  // Each refusal, with the transcript folder the engine wrote before refusing.
  const fs::path transcripts = w.home.path() / ".claude" / "projects";
  struct Writes final : history::HistorySource {
    StandIn* inner;
    fs::path root;
    bool refresh() override { return true; }
    std::expected<history::HistoryReply, history::HistoryQueryError> query(const std::string& q,
                                                                         const std::vector<std::string>& p,
                                                                         std::uint32_t l,
                                                                         std::chrono::milliseconds t) override {
      return inner->query(q, p, l, t);
    }
    history::PrepareOutcome prepare_reopen(const std::string& s, const std::string& target,
                                           std::chrono::milliseconds t) override {
      // as the engine does: under Claude Code's name of the resolved folder
      const fs::path dir = root / hydrate::cli_project_dir_name(fs::canonical(target));
      fs::create_directories(dir);
      testing_support::spill(dir / "s1.jsonl", "{}\n");
      return inner->prepare_reopen(s, target, t);
    }
  };
  auto writes = std::make_shared<Writes>();
  writes->inner = w.local.get();
  writes->root = transcripts;
  w.ctx.sources[0].source = writes;
  // a clone folder whose names differ: "_" is kept by one naming, not the other
  w.ctx.clone_dir = [&](const workspace::Project&, const workspace::Agent& a) {
    return std::expected<fs::path, std::string>(w.home.path() / "my_clones" / a.id);
  };
  // Covers the outcomes that end in an error. As the same World is used throughout, anything one
  // rollback left behind would show in the next round.
  for (const auto& [refusal, code] : std::vector<std::pair<history::PrepareOutcome, std::string>>{
           {history::PrepareRefused{"historyTargetExists"}, "historyIo"},
           {history::PrepareRefused{"historyNotFound"}, "historyNotFound"},
           {history::PrepareRefused{"historyUnavailable"}, "historyUnsupported"},
           {history::PrepareUnsupported{}, "historyUnsupported"},
           {history::PrepareUnavailable{}, "historyHostOffline"}}) {
    w.local->prepare = refusal;
    EXPECT_EQ(w.reopen("s1").error(), code);
    // The parent folder stays, since the rollback removes only the folders named after the clone.
    EXPECT_TRUE(fs::is_empty(transcripts)) << code;
    EXPECT_EQ(w.agent_ids(), (std::vector<std::string>{"a2", "c7"})) << code;
  }
}

TEST(HistoryReopen, AFailedSaveOfTheSessionRollsBack) {
  World w;
  w.store.fail_update = 1;  // the creation goes through, the recording fails
  // No session is listed here, in the reply or the cache, and the reopen still reaches its second
  // update.
  const auto made = w.reopen("s1");
  EXPECT_EQ(made.error(), "historyIo");
  EXPECT_EQ(w.agent_ids(), (std::vector<std::string>{"a2", "c7"}));
  // The target was noted because the preparation comes before the save, so by then there was a
  // clone to remove.
  ASSERT_EQ(w.local->targets.size(), 1u);
  EXPECT_FALSE(fs::exists(w.local->targets[0]));
}

TEST(HistoryReopen, AProjectFolderThatIsNotARepositoryGivesAnAgentInPlace) {
  World w(false);
  testing_support::spill(w.project / "notes.txt", "keep");
  // The refusal comes first, so that the rollback of an in-place agent is put to the test before
  // one is kept.
  w.local->prepare = history::PrepareRefused{"historyTargetExists"};
  EXPECT_EQ(w.reopen("s1").error(), "historyIo");
  EXPECT_EQ(w.local->targets, std::vector<std::string>{w.project.string()});
  EXPECT_TRUE(fs::exists(w.project / "notes.txt")) << "the rollback leaves the project folder alone";
  w.local->prepare = history::PrepareReady{};
  const auto made = w.reopen("s1");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->in_place);
  EXPECT_FALSE(made->clone_path);
  // Neither attempt made a clone folder, not even an empty parent.
  EXPECT_FALSE(fs::exists(w.home.path() / ".vantory" / "projects"));
}

TEST(HistoryReopen, ARemoteSessionOnANamedBranch) {
  World w;
  w.remote->sessions = {session("r1", "Remote work", "feature/x"), session("r2", "Odd", "-x")};
  testing_support::LogCapture capture;
  const auto named = w.reopen("r1", "h1");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->host_id, "h1");
  EXPECT_EQ(named->claude_session_id, "r1");
  // The target is built from the host's base root, the project id and the agent id; nothing is
  // cloned here for it.
  EXPECT_EQ(w.remote->targets, std::vector<std::string>{"/srv/v/clones/3f9a1c2b/" + named->id});
  EXPECT_EQ(w.state.branches, (std::map<std::string, std::string, std::less<>>{{named->id, "feature/x"}}));
  EXPECT_EQ(capture.matching("outcome=ok host=remote branch_kind=named").size(), 1u);

  const auto odd = w.reopen("r2", "h1");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_FALSE(w.state.branches.contains(odd->id)) << "not a safe branch name";
  // the project here is on main already: nothing to check out
  w.remote->sessions = {session("r3", "Main work", "main")};
  const auto main = w.reopen("r3", "h1");
  ASSERT_TRUE(main);
  EXPECT_FALSE(w.state.branches.contains(main->id));
  // These are the lines of "r2" and "r3": a branch that is refused and one that is already checked
  // out are both logged as "default".
  EXPECT_EQ(capture.matching("branch_kind=default").size(), 2u);
}

}  // namespace

}  // namespace history_reopen_reopen_test
