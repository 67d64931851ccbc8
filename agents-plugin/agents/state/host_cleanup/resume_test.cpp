// Resuming a host's interrupted cleanups, and the clearing of abandoned
// "preflight" markers that comes first.
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/host_cleanup/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace cleanup {
namespace {

using cleanup_testing::local_fp;
using cleanup_testing::RecordingEnv;
using cleanup_testing::Workspace;
using testing_support::LogCapture;

// Keeps the events whose text contains "cleanup.", in logged order, so lines from other parts do
// not disturb the exact comparisons.
std::vector<std::string> cleanup_events(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.find("cleanup.") != std::string::npos) out.push_back(e);
  }
  return out;
}

// Five markers take resume through each of its outcomes: deferred, finished, cleared, ignored for
// its host, and failed midway. The expected log also fixes the order, with clearing first and then
// the "deleting" markers as they were put.
TEST(HostCleanupResume, ResumesTheHostsDeletingMarkersInOrder) {
  Workspace ws;
  RecordingEnv env;
  env.live["alive"] = Liveness::live;
  ws.put(CleanupMarker{"alive", "L", Phase::deleting, local_fp({"/w/a"}), {}});   // deferred every time
  ws.put(CleanupMarker{"dead", "D", Phase::deleting, local_fp({"/w/b"}), {}});    // taken over and finished
  ws.put(CleanupMarker{"dead", "P", Phase::preflight, local_fp({"/w/c"}, "q"), {}}); // not resumed: cleared
  // Shares the root /w/b with the marker finished above, so its survival shows that the host, and
  // not just the path, decides.
  ws.put(CleanupMarker{"dead", "H", Phase::deleting, local_fp({"/w/b"}, std::nullopt, "h1"), {}});  // other host
  ws.put(CleanupMarker{"dead", "F", Phase::deleting, local_fp({"/w/f"}), {}});
  // Makes the removal of this root fail after the takeover, which gives the interrupted outcome.
  env.remove_fails["/w/f"] = "busy";
  LogCapture log;
  resume(env, ws.store(), "local");
  const auto events = cleanup_events(log);
  // One event for the clearing, then two for /w/a (begin refused), two for /w/b (recovered,
  // completed) and three for /w/f (recovered, interrupted, reported by resume).
  EXPECT_EQ(events, (std::vector<std::string>{
                        "cleanup.stale_cleared host_id=local markers=1",
                        "cleanup.in_progress host_id=local owner_live=true",
                        "cleanup.resume_deferred host_id=local reason=cleanupInProgress",
                        "cleanup.recover host_id=local inherited=1",
                        "cleanup.completed host_id=local roots=1",
                        "cleanup.recover host_id=local inherited=1",
                        "cleanup.interrupted host_id=local reason=removeFailed err=busy",
                        "cleanup.resume_failed host_id=local reason=interrupted",
                    }));
  std::vector<std::string> left;
  for (auto& m : ws.markers()) left.push_back(m.key + " " + m.marker.owner_instance);
  // /w/f stays with its owner changed from "dead" to "me": the takeover was saved before the
  // removal failed, and the marker remains for a later resume. The markers of /w/b on "local" and
  // of /w/c are gone.
  EXPECT_EQ(left, (std::vector<std::string>{"local:/w/a alive", "h1:/w/b dead", "local:/w/f me"}));
  // Neither root may be touched: the first has a live owner, and the second had just a "preflight"
  // marker, which is cleared without deleting anything.
  EXPECT_FALSE(env.called("remove /w/a"));
  EXPECT_FALSE(env.called("remove /w/c"));
}

// Both markers are "preflight" ones that do not count as abandoned, so the snapshot alone settles
// the matter and resume returns without a write or a log line.
TEST(HostCleanupResume, AHostWithNothingToDoTakesNoLock) {
  Workspace ws;
  RecordingEnv env;
  env.live["alive"] = Liveness::live;
  ws.put(CleanupMarker{"alive", "P", Phase::preflight, local_fp({"/w/c"}, "q"), {}});  // a live owner's stays
  ws.put(CleanupMarker{"me", "M", Phase::preflight, local_fp({"/w/m"}, "q"), {}});     // own: left to begin
  const auto before = store_testing::slurp(ws.home.primary());
  // Compared as well as the content, because a save that replaced the file with the same bytes
  // would not show in the text.
  const auto inode = store_testing::workspace_inode(ws.home);
  LogCapture log;
  resume(env, ws.store(), "local");
  EXPECT_EQ(store_testing::workspace_inode(ws.home), inode);  // never saved
  EXPECT_TRUE(cleanup_events(log).empty());
  EXPECT_EQ(store_testing::slurp(ws.home.primary()), before);
}

// Contrasts the two queries on one settings snapshot: a lone "preflight" marker on "local" is work
// for resume but no host marker, while h2 has neither phase and gets no.
TEST(HostCleanupResume, AMarkerToResumeIsAnyOfTheHostsMarkers) {
  Workspace ws;
  ws.put(CleanupMarker{"x", "P", Phase::preflight, local_fp({"/w/c"}), {}});
  ws.put(CleanupMarker{"x", "D", Phase::deleting, local_fp({"/w/d"}, std::nullopt, "h1"), {}});
  const auto settings = ws.store().read_through().settings.extra;
  EXPECT_TRUE(has_marker_to_resume(settings, "local"));
  EXPECT_FALSE(has_host_marker(settings, "local"));  // a "preflight" one is no interrupted deletion
  EXPECT_TRUE(has_marker_to_resume(settings, "h1"));
  EXPECT_FALSE(has_marker_to_resume(settings, "h2"));
}

// Fixes the exact text of the deferral event, with the count passed in shown as entries.
TEST(HostCleanupResume, LogDeferred) {
  LogCapture log;
  log_deferred("h1", 3);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"cleanup.deferred host_id=h1 entries=3"}));
}

// Walks one declaration file from locked to unlocked, then tries missing files, malformed ids and
// a file that cannot be opened.
TEST(HostCleanupLiveness, ADeclarationIsLiveWhileItsLockIsHeld) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "abc.json";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // flock locks belong to the open file: a second open in this process is refused too.
  EXPECT_EQ(instance_live_in(dir.path(), "abc"), Liveness::live);
  ::close(fd);
  // The file is still there; closing the descriptor released the lock, and that alone turns the
  // answer.
  EXPECT_EQ(instance_live_in(dir.path(), "abc"), Liveness::not_live);
  EXPECT_EQ(instance_live_in(dir.path(), "gone"), Liveness::not_live);
  // These are refused for their form: empty, or holding a dot, slash or backslash.
  for (const char* bad : {"", "a.b", "../abc", "a\\b"}) EXPECT_EQ(instance_live_in(dir.path(), bad), Liveness::not_live);
  EXPECT_EQ(instance_live_in(dir.path() / "missing-dir", "abc"), Liveness::not_live);
  // A directory cannot be opened for writing, and that error is not ENOENT, so the answer is
  // unknown instead of not_live.
  std::filesystem::create_directory(dir.path() / "d.json");
  EXPECT_EQ(instance_live_in(dir.path(), "d"), Liveness::unknown);
}

}  // namespace
}  // namespace cleanup
