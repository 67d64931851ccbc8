// The store handle: the decision gate's limits, the backend selection, the
// lock file shared with other processes, and persisted reads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <spawn.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/flock_holder.hpp"
#include "testing/process.hpp"

// POSIX has the program declare environ itself. The flock(1) child below is spawned with it and so
// runs in this process's environment.
extern char** environ;

namespace store_store_test {

namespace {

using namespace store_testing;
using namespace std::chrono_literals;

// An engine backend that only counts what the store asks of it.
class CountingEngine final : public store::engine_backend::EngineBackend {
 public:
  // Counts read_step only; plain_read leaves it alone. A count of 1 therefore shows that a
  // handle's read took the read_step path.
  std::atomic<int> reads{0};
  std::expected<workspace::Workspace, std::string> read_step(workspace::Workspace& memory) override {
    ++reads;
    return memory;
  }
  // Four projects, a number no file in these tests holds, so an engine answer shows up where an
  // empty workspace is expected.
  std::expected<workspace::Workspace, std::string> plain_read() override { return sample(4); }
  std::expected<void, std::string> commit(store::engine_backend::WriteSession&, const workspace::Workspace&) override {
    return {};
  }
  void catch_up(workspace::Workspace&) override {}
};

// Cuts down to whole milliseconds: 1999.9 ms gives 1999, so rounding can never satisfy a lower
// bound of 2000. The steady clock keeps changes of the system time out of the result.
long long store_ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The opener thread keeps the real 2000 ms limit.
TEST(StoreGate, OpenerThreadIsRefusedAfterTwoSecondsAndTheGateStaysPending) {
  Home home;
  Instance app;
  testing_support::LogCapture log;
  app.state.store.open_gate();
  const auto start = std::chrono::steady_clock::now();
  // This thread opened the gate, so the opener's limit applies to it. Nothing settles the gate
  // meanwhile, and the call blocks for the full limit.
  auto guard = store::lock_for_write(app.state, *app.app);
  const auto waited = store_ms_since(start);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message, "storeUnavailable");
  EXPECT_GE(waited, 2000);
  EXPECT_LT(waited, 2500);
  // The opener's timeout decides nothing: the gate is still open to a later settle. A timeout on
  // another thread closes it, as the next test shows.
  EXPECT_TRUE(app.state.store.pending());
  EXPECT_EQ(log.matching("WARN store.write outcome=refused reason=backendDeciding waited_ms=2000").size(), 1u);
  // Readers never wait.
  const auto read_start = std::chrono::steady_clock::now();
  (void)store::read_through(app.state, *app.app);
  // The gate is still pending here, so a read that waited on it would take about 2000 ms and miss
  // this bound.
  EXPECT_LT(store_ms_since(read_start), 1000);
}

TEST(StoreGate, OtherThreadsForceTheFileBackendAtTheirLimit) {
  Home home;
  Instance app;
  // Only the limit for other threads is shortened. The opener's stays at 2000 ms, so a wait that
  // ends near 150 ms used the right one.
  app.state.store.set_limits({.opener = 2000ms, .others = 150ms});
  testing_support::LogCapture log;
  app.state.store.open_gate();
  // The result is built on the other thread, so the optional gives it a place to land. The join
  // comes before the first look at it, which is why no lock is needed.
  std::optional<store::Result<store::Guard>> guard;
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] { guard.emplace(store::lock_for_write(app.state, *app.app)); });
  other.join();
  EXPECT_GE(store_ms_since(start), 150);
  ASSERT_TRUE(*guard) << (*guard).error().text();
  EXPECT_TRUE((*guard)->is_file());
  // The waiting thread closed the gate itself when its limit ran out; no settle was called.
  EXPECT_FALSE(app.state.store.pending());
  EXPECT_EQ(log.matching("WARN store.backend kind=file reason=engineNotReady").size(), 1u);
  // A decision after the forced close is not a settle any more, but its
  // engine may still fill the empty slot, once, leaving the gate closed.
  EXPECT_FALSE(app.state.store.settle(std::make_shared<CountingEngine>()));
  // A refused settle also drops its engine: the slot is still empty, which the offer below depends
  // on.
  EXPECT_FALSE(app.state.store.engine());
  // Kept in a variable so that the slot can be compared by identity after two more offers have
  // been turned down.
  auto late = std::make_shared<CountingEngine>();
  EXPECT_TRUE(app.state.store.offer(late));
  EXPECT_FALSE(app.state.store.offer(std::make_shared<CountingEngine>()));
  EXPECT_FALSE(app.state.store.offer(nullptr));
  EXPECT_EQ(app.state.store.engine(), late);
  EXPECT_FALSE(app.state.store.pending());
  auto handle = store::Store::for_app(*app.app, app.state);
  ASSERT_TRUE(handle);
  // The kind of a new handle follows the filled slot, although the forced decision was for the
  // file and the earlier guard is a file guard.
  EXPECT_EQ(handle->kind(), store::Store::Kind::engine);
}

TEST(StoreGate, SettleWakesWaitersAndKeepsTheFirstEngine) {
  Home home;
  Instance app;
  app.state.store.open_gate();
  auto first = std::make_shared<CountingEngine>();
  std::atomic<bool> woke{false};
  std::thread writer([&] {
    // Blocks while the gate is pending. The flag is set only after the return, so it tells whether
    // the wait is over.
    store::wait_settled(app.state.store, 10s, false);
    woke = true;
  });
  // Gives the writer time to reach its wait. If a slow machine has not started it yet, the flag is
  // still false, so the check below cannot fail by accident.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  EXPECT_TRUE(app.state.store.settle(first));
  writer.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(app.state.store.settle(std::make_shared<CountingEngine>()));
  // A reopened gate accepts a second settle and returns true, yet the slot keeps the first engine.
  // The return value tells that the gate was closed by this call, not that its engine was stored.
  app.state.store.open_gate();
  EXPECT_TRUE(app.state.store.settle(std::make_shared<CountingEngine>()));
  EXPECT_EQ(app.state.store.engine(), first);

  // Engine selected: handles are engine handles, until the detached mark.
  auto handle = store::Store::for_app(*app.app, app.state);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->kind(), store::Store::Kind::engine);
  (void)handle->read_through();
  EXPECT_EQ(first->reads, 1);
  // The mark is checked through a newly made handle. The engine is not taken out of the slot for
  // this; for_app chooses the file in spite of it.
  app.state.store.set_detached(true);
  handle = store::Store::for_app(*app.app, app.state);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->kind(), store::Store::Kind::file);
  // No agents.json was written in this home, so reading the file gives zero projects, while the
  // engine's plain_read would give four.
  auto reloaded = store::reload_workspace(*app.app);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->projects.size(), 0u) << "detached: the file is read, not the engine";
}

// A flock(1) held by another process on the lock file makes a save wait,
// then go on once it is released.
TEST(StoreLock, FlockHeldElsewhereMakesTheWriteWait) {
  Home home;
  Instance app;
  // flock(1) creates a lock file that does not exist, but not the directory around it.
  fs::create_directories(home.agents_dir());
  const auto lock_path = workspace_lock::lock_path_for(home.primary());
  const auto ready = home.path() / "held";
  // flock runs the script only once it has the lock, so the touched file signals that the lock is
  // held. The sleep then keeps it for another 400 ms.
  const std::string script = "touch '" + ready.string() + "'; sleep 0.4";
  const char* argv[] = {"flock", lock_path.c_str(), "sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, hence the comparison with 0. The cast only fits
  // its parameter type; the strings are not modified.
  ASSERT_EQ(::posix_spawnp(&pid, "flock", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(ready); }));
  // The clock starts after the marker has been noticed, when part of the 400 ms may be gone. The
  // lower bound below is therefore 200 and not 400.
  const auto start = std::chrono::steady_clock::now();
  {
    auto guard = store::lock_for_write(app.state, *app.app);
    ASSERT_TRUE(guard) << guard.error().text();
    EXPECT_GE(store_ms_since(start), 200) << "the write did not wait for the other holder";
    (*guard)->projects = sample(1).projects;
    ASSERT_TRUE(store::save(*guard));
  }
  // Reaps the child. flock passes on the exit status of its command, so 0 means that both the
  // locking and the script succeeded.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(workspace_codec::decode(*slurp(home.primary())));
}

// A holder that keeps the lock (another instance stopped under a debugger)
// fails the write at the deadline, naming the lock file, instead of freezing
// it; once the holder lets go, the write goes through.
TEST(StoreLock, HolderThatKeepsTheLockFailsTheWriteAtTheDeadline) {
  Home home;
  Instance app;
  fs::create_directories(home.agents_dir());
  // Has to be in place before the write asks for the lock. The same 300 turns up in the lower
  // bound and in the error text.
  testing_support::EnvGuard wait("LOCK_WAIT_MS", "300");
  const auto lock_path = workspace_lock::lock_path_for(home.primary());
  testing_support::FlockHolder holder(lock_path);
  // Without a lock really held, the write would succeed at once and the test would say nothing
  // about the deadline.
  ASSERT_TRUE(holder.held());
  const auto start = std::chrono::steady_clock::now();
  {
    auto guard = store::lock_for_write(app.state, *app.app);
    const auto waited = store_ms_since(start);
    ASSERT_FALSE(guard) << "the write went on while another process held the lock";
    EXPECT_GE(waited, 300);
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(guard.error().message, "acquire workspace lock");
    EXPECT_EQ(guard.error().kind, kit::IoKind::TimedOut);
    // The full text joins three parts: the message, the lock path with the time waited, and the
    // error kind in words.
    EXPECT_EQ(guard.error().text(), "acquire workspace lock: " + lock_path.string() +
                                        " stayed locked by another process for 300 ms: timed out");
  }
  // The second attempt uses the same application state, so it also shows that a timed-out write
  // leaves nothing behind that blocks the next one.
  holder.release();
  auto guard = store::lock_for_write(app.state, *app.app);
  ASSERT_TRUE(guard) << guard.error().text();
  (*guard)->projects = sample(1).projects;
  ASSERT_TRUE(store::save(*guard));
  EXPECT_TRUE(workspace_codec::decode(*slurp(home.primary())));
}

TEST(StoreLock, LockErrorsNameTheirStep) {
  Home home;
  // A regular file in the place of a parent directory makes the directory step fail whatever the
  // user's permissions are, even for root.
  put(home.path() / "plain", "x");
  auto no_dir = workspace_lock::LockedFile::acquire(home.path() / "plain" / "sub" / "a.lock");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message, "create workspace lock dir");
  // Here the parent exists, so the directory step passes and the failure comes from opening a
  // directory as the lock file.
  fs::create_directories(home.path() / "dir.lock");
  auto is_dir = workspace_lock::LockedFile::acquire(home.path() / "dir.lock");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message, "open workspace lock " + (home.path() / "dir.lock").string());
}

// Without a place for agents.json, reads fall back to the in-memory copy and
// writes say why.
TEST(StoreLock, NoWorkspacePathReadsMemoryAndRefusesWrites) {
  Home home;
  Instance app;
  // Two projects in memory tell the fallback apart from an empty workspace.
  app.state.workspace.lock()->projects = sample(2).projects;
  // With a file at .config/vantory, the apps/agents directories below it cannot be created, so no
  // path for agents.json can be resolved.
  put(home.path() / ".config" / "vantory", "a file where the data directory belongs");
  testing_support::LogCapture log;
  EXPECT_EQ(store::read_through(app.state, *app.app).projects.size(), 2u);
  EXPECT_EQ(log.matching("WARN workspace.lock refresh_skipped reason=no-path err=").size(), 1u);
  auto guard = store::lock_for_write(app.state, *app.app);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message, "resolve workspace path for locking");
  EXPECT_TRUE(guard.error().cause.starts_with("create app private dir")) << guard.error().text();
  EXPECT_FALSE(store::Store::for_app(*app.app, app.state));
}

TEST(StorePersisted, MissingInvalidUndecodableAndUnreadableFiles) {
  Home home;
  Instance app;
  auto handle = store::Store::for_app(*app.app, app.state);
  ASSERT_TRUE(handle);
  testing_support::LogCapture log;
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool directory;                       // a folder where the file should be
    std::optional<std::size_t> projects;  // none: the persisted read gives none
    const char* error;
  };
  // The directory row has to stay last: the refused write after the loop needs the folder it
  // leaves at the primary path. Bytes that are not UTF-8, a foreign shape and schema version 3 all
  // read as "nothing persisted"; only the folder is an error.
  const Row rows[] = {
      {"missing", std::nullopt, false, std::nullopt, ""},
      {"not UTF-8", std::string("{\"projects\": [\"\xff\"]}"), false, std::nullopt, ""},
      {"undecodable", std::string("{\"nope\": 1}"), false, std::nullopt, ""},
      {"newer", with_version(sample(2), 3), false, std::nullopt, ""},
      {"readable", with_version(sample(2), 1), false, 2u, ""},
      {"unreadable", std::nullopt, true, std::nullopt, "workspaceUnreadable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all also clears a folder, and it accepts a path that does not exist, as in the first
    // row.
    fs::remove_all(home.primary());
    if (row.content) put(home.primary(), *row.content);
    if (row.directory) fs::create_directories(home.primary());
    auto got = handle->persisted();
    if (*row.error != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
      EXPECT_EQ(log.matching("WARN store.persisted_unreadable kind=IsADirectory").size(), 1u);
      // An expected that holds an error has no value, so the checks below must not be reached for
      // this row.
      continue;
    }
    ASSERT_TRUE(got);
    // Two layers: the expected says whether the read worked, the optional inside whether it found
    // a usable workspace.
    EXPECT_EQ(got->has_value(), row.projects.has_value());
    if (row.projects && *got) {
      EXPECT_EQ((*got)->projects.size(), *row.projects);
    }
  }
  // A write over an unreadable file is refused and holds nothing.
  auto guard = handle->lock_for_write();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message, "workspaceUnreadable");
  // Taking the lock file again shows that the refused write let go of it.
  auto again = workspace_lock::LockedFile::acquire(workspace_lock::lock_path_for(home.primary()));
  EXPECT_TRUE(again);
}

// ---- save_copy ---------------------------------------------------------------------

// An engine backend that keeps the project names of every record it was asked
// to commit, and refuses with `refusal` when set.
class CopyRecordingEngine final : public store::engine_backend::EngineBackend {
 public:
  std::vector<std::string> committed;
  std::optional<std::string> refusal;
  std::expected<workspace::Workspace, std::string> read_step(workspace::Workspace& memory) override { return memory; }
  std::expected<workspace::Workspace, std::string> plain_read() override { return sample(1); }
  std::expected<void, std::string> commit(store::engine_backend::WriteSession&,
                                          const workspace::Workspace& current) override {
    // Recorded before the refusal is looked at, so refused commits are listed too. The dash stands
    // for a record without projects, where front() would be undefined.
    committed.push_back(current.projects.empty() ? "-" : current.projects.front().name);
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  void catch_up(workspace::Workspace&) override {}
};

TEST(StoreSaveCopy, TheFileTakesTheCopyAndTheHeldRecordStaysAsItWas) {
  Home home;
  Instance app;
  put(home.primary(), text_of(sample(1, "held")));
  {
    auto guard = store::lock_for_write(app.state, *app.app);
    ASSERT_TRUE(guard) << guard.error().text();
    // A separate value: the edit below must not reach the record that the guard holds.
    workspace::Workspace copy = guard->workspace();
    copy.projects.front().name = "edited";
    ASSERT_TRUE(store::save_copy(*guard, copy));
    EXPECT_EQ((*guard)->projects.front().name, "held0");
    EXPECT_EQ(slurp(home.primary()), text_of(copy));
    EXPECT_EQ(slurp(home.backup()), text_of(copy));
  }
  // A refused save writes nothing and answers the file save's code.
  put(home.backup(), with_version(sample(1, "b"), 3));
  // The backup now has schemaVersion 3 while the primary still has 1. Locking therefore succeeds
  // and only the save is refused.
  const auto before = slurp(home.primary());
  auto guard = store::lock_for_write(app.state, *app.app);
  ASSERT_TRUE(guard) << guard.error().text();
  EXPECT_EQ((*guard)->projects.front().name, "edited") << "the lock's refresh read the saved copy";
  workspace::Workspace copy = guard->workspace();
  copy.projects.front().name = "refused";
  auto saved = store::save_copy(*guard, copy);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "workspaceNewerSchema");
  EXPECT_EQ(slurp(home.primary()), before);
  EXPECT_EQ((*guard)->projects.front().name, "edited");
}

TEST(StoreSaveCopy, TheEngineCommitsTheCopy) {
  Home home;
  Instance app;
  auto engine = std::make_shared<CopyRecordingEngine>();
  // The engine is offered without a gate ever being opened; an empty slot takes it.
  ASSERT_TRUE(app.state.store.offer(engine));
  *app.state.workspace.lock() = sample(1, "held");
  auto guard = store::lock_for_write(app.state, *app.app);
  ASSERT_TRUE(guard) << guard.error().text();
  EXPECT_FALSE(guard->is_file());
  workspace::Workspace copy = guard->workspace();
  copy.projects.front().name = "edited";
  ASSERT_TRUE(store::save_copy(*guard, copy));
  // Set only after the first save, so one guard sees a commit accepted and the next one refused.
  engine->refusal = "storeUnavailable";
  copy.projects.front().name = "refused";
  auto saved = store::save_copy(*guard, copy);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "storeUnavailable");
  // The refused copy is in the list as well: the save did reach the engine, and the error text
  // above is the engine's own.
  EXPECT_EQ(engine->committed, (std::vector<std::string>{"edited", "refused"}));
  EXPECT_EQ((*guard)->projects.front().name, "held0");
}

}  // namespace

}  // namespace store_store_test
