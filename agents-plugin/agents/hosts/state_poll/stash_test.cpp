// The session stash and undriven release on a real workspace file and real
// owner lock files: when the workspace is saved (and when it is left alone),
// the session id hand-over, and a claim let go at the third undriven poll.
#include "agents-plugin/agents/hosts/state_poll/stash.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agents-plugin/agents/hosts/state_poll/test_world.hpp"
#include "kit/capture.hpp"
#include "kit/dirs.hpp"

namespace state_poll_test {

namespace {

// The activity time a1 starts with. The tests write other times as offsets from it, so that +3599
// and +3600 fall on either side of the 3600 s step.
constexpr std::int64_t kStored = 1'700'000'000;

// Only a1 has a stored activity and session id. a2 has neither, so its first reported activity has
// no old value to be measured against.
workspace::Workspace stash_workspace() {
  workspace::Agent a = agent("a1");
  a.last_active_at = kStored;
  a.claude_session_id = "sid-old";
  return one_project({a, agent("a2")});
}

// An omitted activity or id stays nullopt, meaning that the session did not report it. That must
// leave the stored value as it was.
tmux::SessionState session(std::string name, std::optional<std::int64_t> activity,
                           std::optional<std::string> id = std::nullopt) {
  tmux::SessionState s;
  s.name = std::move(name);
  s.activity = activity;
  s.session_id = std::move(id);
  return s;
}

// Inode and mtime together reveal a save either way: a file replaced by rename gets another inode,
// and one rewritten in place gets a new mtime. Equal stamps therefore stand for "not saved".
struct FileStamp {
  ino_t ino;
  struct timespec mtime;
  bool operator==(const FileStamp& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// A failed stat is recorded as a test failure but does not stop the test, and the zeroed struct is
// then returned.
FileStamp stamp(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

// The result points into `ws`, so the workspace, or the lock it was read through, must outlive it.
// Only the first project is searched, and a missing agent throws rather than returning something a
// test could compare by mistake.
const workspace::Agent& stored(const workspace::Workspace& ws, std::string_view id) {
  for (const auto& a : ws.projects[0].agents)
    if (a.id == id) return a;
  throw std::runtime_error("no agent");
}

// Whether `flock -n` on the file succeeds from another process.
bool free_elsewhere(const fs::path& file) {
  // With -n flock gives up at once when the lock is held, so a held file shows as a failing exit
  // status instead of a hang. `true` is merely the command run under the lock.
  auto r = subprocess::capture_until(spawn_gate::command("flock").arg("-n").arg(file.string()).arg("true"),
                                     std::nullopt, subprocess::CaptureBudget{});
  return r && r->status.success();
}

}  // namespace

TEST(SessionStash, ActivitySavesOnlyAfterAnHourAndNoChangeLeavesTheFile) {
  PollWorld w(stash_workspace());
  EnvGuard verbose("LOG_POLL", "");
  const auto before = stamp(w.home.primary());

  state_poll::persist_polled_sessions(*w.state, {session("vantory-p1-a1", kStored + 3599, "sid-old")});
  EXPECT_EQ(stamp(w.home.primary()), before) << "3599 s later: no save";
  EXPECT_EQ(w.logs.matching("INFO state_poll.persist_skipped reason=no-change sessions=1").size(), 1u);

  // Two windows of one session: the later activity counts.
  state_poll::persist_polled_sessions(*w.state, {session("vantory-p1-a1", kStored + 10), session("vantory-p1-a1", kStored + 3600),
                                                 session("vantory-p1-a2", kStored)});
  const auto saved = store_testing::read_workspace(w.home);
  EXPECT_EQ(stored(saved, "a1").last_active_at, kStored + 3600);
  EXPECT_EQ(stored(saved, "a2").last_active_at, kStored) << "an agent without one takes the first activity";
  EXPECT_EQ(stored(saved, "a1").claude_session_id, "sid-old");

  // Stamped again after the save. Reporting the same +3600 now differs from the stored time by 0
  // s, so the file must keep this stamp.
  const auto after = stamp(w.home.primary());
  state_poll::persist_polled_sessions(*w.state, {session("vantory-p1-a1", kStored + 3600)});
  EXPECT_EQ(stamp(w.home.primary()), after);
  state_poll::persist_polled_sessions(*w.state, {});
  EXPECT_EQ(stamp(w.home.primary()), after) << "no session: nothing at all";
}

// The session reports no activity here, so the changed id alone has to cause the save.
TEST(SessionStash, ANewSessionIdMovesTheOldIntoHistory) {
  PollWorld w(stash_workspace());
  state_poll::persist_polled_sessions(*w.state, {session("vantory-p1-a1", std::nullopt, "sid-new")});
  const auto saved = store_testing::read_workspace(w.home);
  EXPECT_EQ(stored(saved, "a1").claude_session_id, "sid-new");
  EXPECT_EQ(stored(saved, "a1").session_history, std::vector<std::string>{"sid-old"});
  EXPECT_EQ(w.logs.matching("INFO gui.session_stash_polled agent=a1").size(), 1u);
  // Taken after the file was read back. The lock must stay held while `stored` returns a reference
  // into the workspace.
  auto held = w.state->store().workspace.lock();
  EXPECT_EQ(stored(*held, "a1").claude_session_id, "sid-new") << "the saved copy is the held workspace";
}

// The undriven count for a1 runs 1, 1 (empty poll), 0 (pinned), 1, 2, and the last poll brings it
// to 3, which releases the claim. Without the pin the release would have come two polls sooner.
TEST(SessionStash, AnUndrivenClaimGoesAtTheThirdPollAndAPinRestartsTheCount) {
  PollWorld w(stash_workspace());
  auto& owners = w.state->ownership.owners;
  ASSERT_EQ(owners.claim(kit::AppHandle{}, "a1"), agent_ownership::ClaimOutcome(agent_ownership::Claimed{}));
  ASSERT_EQ(owners.claim(kit::AppHandle{}, "a2"), agent_ownership::ClaimOutcome(agent_ownership::Claimed{}));
  ASSERT_EQ(owners.claim(kit::AppHandle{}, "gone"), agent_ownership::ClaimOutcome(agent_ownership::Claimed{}));
  const fs::path lock = *kit::data_dir_path(kit::AppHandle{}) / "runtime" / "owners" / "a1.lock";
  // Shows that the probe sees the claim as held, so that its success at the end of the test really
  // means a release.
  ASSERT_FALSE(free_elsewhere(lock));

  // a2's session is polled (driven); a1's is not; "gone" is in no project.
  const std::vector<tmux::SessionState> polled{session("vantory-p1-a2", std::nullopt)};
  state_poll::persist_polled_sessions(*w.state, polled);
  state_poll::persist_polled_sessions(*w.state, {});  // no session: leaves the count
  ASSERT_TRUE(owners.pin("a1"));
  state_poll::persist_polled_sessions(*w.state, polled);  // pinned: back to 0
  owners.unpin("a1");
  state_poll::persist_polled_sessions(*w.state, polled);
  state_poll::persist_polled_sessions(*w.state, polled);
  EXPECT_TRUE(owners.holds("a1")) << "two undriven polls since the pin";
  EXPECT_FALSE(free_elsewhere(lock));
  state_poll::persist_polled_sessions(*w.state, polled);
  EXPECT_FALSE(owners.holds("a1"));
  EXPECT_TRUE(free_elsewhere(lock));
  EXPECT_EQ(w.logs.matching("INFO agent.owner released agent=a1 reason=undriven").size(), 1u);
  EXPECT_TRUE(owners.holds("a2"));
  EXPECT_TRUE(owners.holds("gone")) << "a claim outside the workspace is never released by this rule";
}

}  // namespace state_poll_test
