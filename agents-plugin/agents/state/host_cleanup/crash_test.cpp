// Two application instances, each a process with its own declaration, on one
// workspace file: one killed while deleting is taken over by the other's
// resume, which finishes; one killed during its checks leaves a "preflight"
// marker that refuses new threads until the other's resume clears it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/workspace_store/cleanup_admission/admission.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// host_cleanup_crash_child, built beside this test.
fs::path child_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "host_cleanup_crash_child"; }

// A running host_cleanup_crash_child, its output on a pipe, its log in a file.
class Instance {
 public:
  // Starts the child with standard output on a pipe that wait_for reads and standard error in
  // `log`, which log_lines searches. A failed spawn leaves pid_ at -1, and the first wait_for then
  // finds the pipe closed and returns nothing.
  Instance(const fs::path& instances, const std::vector<std::string>& args, const fs::path& log) : log_(log) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of other children. The copy that the dup2 action puts
    // on standard output does not carry the flag, so the child keeps that one.
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{child_program().string(), instances.string()};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer into the strings of `all`, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // With the parent's write end closed, the child holds the last one, so its exit shows up here
    // as end of file instead of a wait until the limit.
    fd_ = out[0];
  }
  ~Instance() {
    // Skipped once kill9 or reap has set pid_ to -1; otherwise kill(-1) would signal every process
    // the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }

  // The next line starting with `prefix` (earlier lines are kept in `seen`).
  std::optional<std::string> wait_for(std::string_view prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // One deadline for the whole call, so unrelated lines arriving in between do not extend the
    // wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Takes whole lines out of the buffer first, since one read may have brought several. Lines
      // that do not match are consumed too, so calls must ask for steps in the order the child
      // prints them.
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen.push_back(line);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the remaining time decides
      // whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // SIGKILL leaves the child no chance to run destructors, so its marker stays in the workspace
  // file; waiting for it ensures it is gone before the next instance looks.
  void kill9() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Returns the raw wait status; 0 means a normal exit with code 0. It blocks until the child
  // ends, so call it after the child's last step.
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  std::vector<std::string> log_lines(std::string_view needle) const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> seen;

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

struct Fixture {
  store_testing::Home home;
  testing_support::TempDir scratch;
  fs::path instances = scratch.path() / "instances";
  fs::path clones = scratch.path() / "clones";

  Fixture() {
    // The test reaps what its instances leave behind (a stopped `ps`).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Written before any instance starts, since the children work on the workspace of the home
    // they inherit.
    store_testing::write_workspace(home, store_testing::sample(1));
  }
  fs::path folder(const std::string& name) {
    const fs::path p = clones / name;
    fs::create_directories(p / "src");
    std::ofstream(p / "src" / "file.txt") << name;
    return p;
  }
  std::vector<cleanup::KeyedMarker> markers() {
    return cleanup::read_markers(store_testing::read_workspace(home).settings.extra);
  }
  fs::path log(const std::string& name) { return scratch.path() / (name + ".log"); }
};

TEST(HostCleanupCrash, AnInstanceKilledWhileDeletingIsFinishedByTheOthersResume) {
  Fixture fx;
  const fs::path slow = fx.folder("a2"), first = fx.folder("a1"), third = fx.folder("a3");
  // The child swaps its first two roots, so it deletes a1, then stops for a minute before a2, with
  // a3 still to come.
  Instance a(fx.instances, {"clean", slow.string(), first.string(), third.string()}, fx.log("a"));
  const auto a_id = a.wait_for("declared ");
  ASSERT_TRUE(a_id);
  ASSERT_TRUE(a.wait_for("removing " + slow.string()));
  // The line about the slow root comes after the first removal returned, so a1 must be gone by
  // now.
  EXPECT_FALSE(fs::exists(first));
  auto markers = fx.markers();
  ASSERT_EQ(markers.size(), 1u);
  const cleanup::CleanupMarker killed = markers[0].marker;
  EXPECT_EQ(killed.owner_instance, *a_id);
  EXPECT_EQ(killed.phase, cleanup::Phase::deleting);

  // While its owner lives, the other instance may not take it over.
  {
    // The block ends this instance before the kill below, so that the later takeover is done by a
    // fresh one.
    Instance b(fx.instances, {"resume"}, fx.log("b1"));
    ASSERT_TRUE(b.wait_for("done "));
    EXPECT_EQ(b.reap(), 0);
    EXPECT_EQ(b.log_lines("cleanup.resume_deferred host_id=local reason=cleanupInProgress").size(), 1u);
    EXPECT_EQ(b.log_lines("owner_live=true").size(), 1u);
  }
  EXPECT_TRUE(fs::exists(slow));
  EXPECT_EQ(fx.markers()[0].marker, killed);

  a.kill9();
  Instance b(fx.instances, {"resume"}, fx.log("b2"));
  const auto b_id = b.wait_for("declared ");
  // The child prints one such line for each operation it asks about, and wait_for consumes them in
  // order, so these two are the chain's first and second entries.
  const auto asked_first = b.wait_for("workers ");
  const auto asked_own = b.wait_for("workers ");
  ASSERT_TRUE(b.wait_for("done "));
  EXPECT_EQ(b.reap(), 0);
  // The chain's workers are asked for: the killed operation's, then the new one.
  EXPECT_EQ(asked_first, killed.operation_id);
  ASSERT_TRUE(asked_own);
  EXPECT_NE(*asked_own, killed.operation_id);
  // 36 characters is the length of a UUID in text form: the takeover runs under a new id.
  EXPECT_EQ(asked_own->size(), 36u);
  EXPECT_EQ(b.log_lines("cleanup.recover host_id=local inherited=1").size(), 1u);
  // The count is the footprint's three roots, including a1, which was already gone before the
  // takeover.
  EXPECT_EQ(b.log_lines("cleanup.completed host_id=local roots=3").size(), 1u);
  EXPECT_FALSE(fs::exists(slow));
  EXPECT_FALSE(fs::exists(third));
  EXPECT_TRUE(fx.markers().empty());
  EXPECT_NE(b_id, a_id);
}

TEST(HostCleanupCrash, AnInstanceKilledDuringItsChecksStopsRefusingOnceTheOtherResumes) {
  Fixture fx;
  const fs::path folder = fx.folder("a1");
  // This instance hangs in its host scan, after its marker was written and before anything is
  // deleted.
  Instance a(fx.instances, {"clean-stuck-scan", folder.string()}, fx.log("a"));
  ASSERT_TRUE(a.wait_for("declared "));
  const auto ps = a.wait_for("scanning ");
  ASSERT_TRUE(ps);
  ASSERT_EQ(fx.markers().size(), 1u);
  EXPECT_EQ(fx.markers()[0].marker.phase, cleanup::Phase::preflight);
  const auto admission = [&] { return cleanup::admit_new_thread(store_testing::read_workspace(fx.home), "p0"); };
  EXPECT_EQ(admission(), std::string("cleanupInProgress"));

  // A live owner's marker stays.
  {
    Instance b(fx.instances, {"resume"}, fx.log("b1"));
    ASSERT_TRUE(b.wait_for("done "));
    b.reap();
    // Nothing may be cleared while the owner lives, even though its operation makes no progress.
    EXPECT_TRUE(b.log_lines("stale_cleared").empty());
  }
  EXPECT_EQ(fx.markers().size(), 1u);

  a.kill9();
  // The scan's process outlives the killed instance in its stopped state. As a child subreaper
  // this test becomes its parent, so it can kill and reap it.
  const pid_t stopped = static_cast<pid_t>(std::stol(*ps));
  ::kill(stopped, SIGKILL);
  ::waitpid(stopped, nullptr, 0);
  EXPECT_EQ(admission(), std::string("cleanupInProgress"));  // nothing clears it by itself

  Instance b(fx.instances, {"resume"}, fx.log("b2"));
  ASSERT_TRUE(b.wait_for("done "));
  EXPECT_EQ(b.reap(), 0);
  EXPECT_EQ(b.log_lines("cleanup.stale_cleared").size(), 1u);
  EXPECT_EQ(b.log_lines("cleanup.stale_cleared host_id=local markers=1").size(), 1u);
  EXPECT_TRUE(fx.markers().empty());
  // New threads are admitted again only after the resume has removed the marker.
  EXPECT_EQ(admission(), std::nullopt);
  EXPECT_TRUE(fs::exists(folder));  // nothing was deleted, and nothing is now
}

}  // namespace
