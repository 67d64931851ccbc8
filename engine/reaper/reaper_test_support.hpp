// Helpers of the ledger and sweep tests: real process trees (bash with sleep
// children) started as orphans-to-be, their identities from the process table,
// and a scoped PATH.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/proctree/proctree.hpp"
#include "engine/reaper/ledger.hpp"
#include "names/names.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"

extern char** environ;

namespace reaper_test {

// Trees are ended while this process is their subreaper, so their members
// become our zombies (collected in TearDown) instead of lingering under an
// init that does not reap.
class Trees : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reaper_.ok()); }
  void TearDown() override {
    for (const pid_t root : roots_) {
      ::kill(-root, SIGKILL);
      ::kill(root, SIGKILL);
    }
    // A member may have ended and been reaped by its own parent long ago:
    // only the process that had the pid when the tree was read is signalled.
    for (const auto& [pid, started] : members_) (void)testing_support::signal_if_same(pid, started, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (const pid_t root : roots_) ::waitpid(root, nullptr, 0);
  }

  // Starts `bash -c script` leading a process group of its own and waits until
  // it has `children` descendants; gives the root's pid.
  pid_t tree(const std::string& script, std::size_t children) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"bash", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/bash", nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    roots_.push_back(pid);
    const auto root = static_cast<std::uint32_t>(pid);
    proctree::Snapshot below;
    EXPECT_TRUE(testing_support::eventually([&] {
      below = proctree::Snapshot::read(std::span<const std::uint32_t>(&root, 1));
      return below.size() >= children;
    })) << script;
    for (const proctree::Proc& row : below.rows()) {
      const auto member = static_cast<pid_t>(row.pid);
      members_.emplace_back(member, testing_support::start_time(member));
    }
    return pid;
  }

  // Every process of the tree rooted at `root` as started so far, root first.
  std::vector<std::uint32_t> members_of(pid_t root) const {
    const auto id = static_cast<std::uint32_t>(root);
    std::vector<std::uint32_t> out{id};
    const proctree::Snapshot below = proctree::Snapshot::read(std::span<const std::uint32_t>(&id, 1));
    for (const proctree::Proc& row : below.rows()) out.push_back(row.pid);
    return out;
  }

  // The ledger entry of a running process.
  static reaper::LedgerEntry entry(pid_t pid) {
    const std::optional<proctree::Proc> row = proctree::read_proc(static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(row) << pid;
    return reaper::LedgerEntry{static_cast<std::uint32_t>(pid), row ? row->start : std::string()};
  }

  // Waits until none of `pids` runs (zombies count as ended).
  static bool all_ended(const std::vector<std::uint32_t>& pids) {
    return testing_support::eventually([&] {
      for (const std::uint32_t pid : pids) {
        if (testing_support::running(pid)) return false;
      }
      return true;
    });
  }

 private:
  // Whatever a failed test left of its trees ends with the fixture, after
  // everything of the derived fixtures (their io threads reap children too).
  testing_support::ChildReaper reaper_;
  testing_support::OwnHome home_;
  std::vector<pid_t> roots_;
  std::vector<std::pair<pid_t, std::string>> members_;  // each with its start time (start_time)
};

// Sets PATH for the object's lifetime.
using ScopedPath = testing_support::PathGuard;

// The ledger file's line for `e`.
inline std::string line_of(const reaper::LedgerEntry& e) { return std::to_string(e.pid) + "\t" + e.start + "\n"; }

}  // namespace reaper_test
