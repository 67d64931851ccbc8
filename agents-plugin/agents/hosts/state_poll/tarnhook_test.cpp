// The marker bridge on a marker root of the test's own: the files of each
// transition, one done event per turn, the hold of a long-failing host's
// agents, stale ticks, the sweep keeping other writers' files, and a root
// another account could write to refused.
#include "agents-plugin/agents/hosts/state_poll/tarnhook.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agents-plugin/agents/hosts/state_poll/test_world.hpp"

namespace state_poll_test {

namespace {

// r1 is on host h1 and is bridged. The agent "local" has no host and must never get a file.
workspace::Workspace bridged() { return one_project({agent("r1", "h1"), agent("local")}, {host("h1", "one.test")}); }

// A file that cannot be opened reads as an empty string, so a missing marker fails a content
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted because directory order is unspecified. A missing directory gives an empty list instead
// of throwing, so events can be counted before the first tick has made the layout.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// `root` names a directory that does not exist yet, so the first tick has to create it. The
// members depend on declaration order: `root` is built from markers_root, and tick_options from
// `root`.
struct BridgeWorld : PollWorld {
  testing_support::TempDir markers_root{"tarnhook"};
  fs::path root = markers_root.path() / "root";
  tarnhook::TickOptions tick_options{.hold_after = std::chrono::seconds(120), .root = root};
  Clock::time_point instant = Clock::now();
  BridgeWorld() : PollWorld(bridged()) {}

  // Each call moves the poll instant on by `later` before ticking, so the default is newer than
  // the previous tick and 0s repeats the current instant. "<absent>" sends no session at all,
  // while "" sends one with an empty state, which counts as other.
  bool tick(const std::string& state, std::chrono::seconds later = 1s) {
    instant += later;
    tmux::SessionState s;
    s.name = "vantory-p1-r1";
    s.state = state;
    std::vector<tmux::SessionState> sessions;
    if (state != "<absent>") sessions.push_back(s);
    return tarnhook::tarnhook_tick(*state_ptr(), sessions, instant, tick_options);
  }
  agents_plugin::AppState* state_ptr() { return state.get(); }
  fs::path marker() const { return root / "markers" / "vantory-stable-r1"; }
  fs::path pending() const { return root / "pending" / "vantory-stable-r1"; }
  std::size_t events() const { return entries(root / "events").size(); }
};

}  // namespace

TEST(Tarnhook, TransitionsWriteAndRemoveTheAgentsFiles) {
  BridgeWorld w;
  const std::string pid = std::to_string(::getpid());
  // `due` is the expected return value. It follows the marker column, since an agent that only has
  // files removed is not due.
  struct Row {
    const char* state;
    bool due;
    bool marker, pending;
    std::size_t events;  // done events so far
  };
  // The agent is first seen done: no event. Then busy, attention, busy,
  // done (one event), done again (none), other, done (an event), absent.
  const Row rows[] = {
      {"done", false, false, false, 0},      {"busy", true, true, false, 0},
      {"attention", true, true, true, 0},    {"busy", true, true, false, 0},
      {"done", false, false, false, 1},      {"done", false, false, false, 1},
      {"", false, false, false, 1},          {"done", false, false, false, 2},
      {"<absent>", false, false, false, 2},
  };
  // The rows share one world and each builds on the state the one before it left, so their order
  // matters.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    EXPECT_EQ(w.tick(row.state), row.due);
    EXPECT_EQ(fs::exists(w.marker()), row.marker);
    EXPECT_EQ(fs::exists(w.pending()), row.pending);
    if (row.marker) {
      EXPECT_EQ(slurp(w.marker()), pid + " nosleep");
    }
    if (row.pending) {
      EXPECT_EQ(slurp(w.pending()), pid);
    }
    EXPECT_EQ(w.events(), row.events);
  }
  for (const auto& name : entries(w.root / "events")) {
    EXPECT_TRUE(name.starts_with("done.vantory-stable-r1.")) << name;
    EXPECT_EQ(fs::file_size(w.root / "events" / name), 0u);
  }
  // The three are markers, pending and events. A temporary left by a write would be a fourth
  // entry.
  EXPECT_TRUE(entries(w.root).size() == 3u) << "no temporary file left";
  EXPECT_FALSE(fs::exists(w.root / "markers" / "vantory-stable-local")) << "local agents are not bridged";
}

// The session for r1 is still reported in the later ticks, so what changes the outcome is the
// workspace and not the poll.
TEST(Tarnhook, StaleTicksAndRemovedAgentsAndNoRemoteAgent) {
  BridgeWorld w;
  ASSERT_TRUE(w.tick("busy"));
  // A tick polled before the applied one changes nothing and reports true.
  w.instant -= 10s;
  // The instant is now 10 s before the applied tick and 0s keeps it there. Had this `done` been
  // applied, it would have removed the marker and added an event.
  EXPECT_TRUE(w.tick("done", 0s));
  EXPECT_TRUE(fs::exists(w.marker()));
  EXPECT_EQ(w.events(), 0u);
  w.instant += 10s;

  // The busy agent leaves the workspace: its files go at the next tick.
  {
    auto ws = w.state->store().workspace.lock();
    ws->projects[0].agents = {agent("local")};
  }
  // r1 no longer has an entry, so its marker is found through the remembered busy state, which the
  // same tick then erases.
  EXPECT_FALSE(w.tick("busy"));
  EXPECT_FALSE(fs::exists(w.marker()));
  // Nothing remote: nothing due, nothing written.
  fs::remove_all(w.root);
  // With that memory gone every list is empty, and the tick returns before it makes the layout.
  EXPECT_FALSE(w.tick("busy"));
  EXPECT_FALSE(fs::exists(w.root));
}

// The count starts at the first tick that sees the failure, not at the failure itself. The next
// tick is 119 s later and still under the limit; one second more makes 120, which reaches it.
TEST(Tarnhook, AHostFailingTwoMinutesHoldsItsAgentsMarker) {
  BridgeWorld w;
  ASSERT_TRUE(w.tick("attention"));
  {
    std::lock_guard lock(w.state->poll.health_mutex);
    w.state->poll.poll_health["h1"] = PollHealth{w.instant, 1, 0};
  }
  EXPECT_TRUE(w.tick("attention"));  // first failing tick
  EXPECT_TRUE(w.tick("attention", 119s));
  EXPECT_TRUE(fs::exists(w.pending()));
  // Held agents are not counted as due, so the result is false although the marker file still
  // exists.
  EXPECT_FALSE(w.tick("done", 1s)) << "120 s failing: held";
  EXPECT_TRUE(fs::exists(w.marker())) << "the marker stays";
  EXPECT_FALSE(fs::exists(w.pending()));
  EXPECT_EQ(w.events(), 0u);
  {
    std::lock_guard lock(w.state->poll.health_mutex);
    w.state->poll.poll_health.clear();
  }
  // The host has recovered, so this `done` is applied. It is compared with attention, because the
  // `done` polled during the hold was not remembered.
  EXPECT_FALSE(w.tick("done"));
  EXPECT_FALSE(fs::exists(w.marker()));
  EXPECT_EQ(w.events(), 1u) << "the held state was attention: the turn's done event comes now";
}

TEST(Tarnhook, SweepRemovesOnlyThisApplicationsFiles) {
  BridgeWorld w;
  EXPECT_TRUE(tarnhook::sweep(w.root)) << "a missing root is passed over";
  ASSERT_TRUE(tarnhook::ensure_private_layout(w.root));
  // Each place holds a file with the application's prefix beside one without it. "events/plain"
  // has no dot at all, and "keep" lies in the root itself.
  for (const char* f : {"markers/vantory-stable-a", "markers/other-x", "pending/vantory-stable-a", "pending/other-x",
                        "events/done.vantory-stable-a.1f", "events/done.other-x.2", "events/plain",
                        ".tmp-vantory-stable-a.3", ".tmp-other.4", "keep"})
    PollWorld::write_file(w.root / f, "");
  ASSERT_TRUE(tarnhook::sweep(w.root));
  EXPECT_EQ(entries(w.root / "markers"), std::vector<std::string>{"other-x"});
  EXPECT_EQ(entries(w.root / "pending"), std::vector<std::string>{"other-x"});
  EXPECT_EQ(entries(w.root / "events"), (std::vector<std::string>{"done.other-x.2", "plain"}));
  EXPECT_EQ(entries(w.root), (std::vector<std::string>{".tmp-other.4", "events", "keep", "markers", "pending"}));
}

// The chown row needs the privilege to give a directory away, so the test has to run as root.
TEST(Tarnhook, ARootAnotherAccountCouldWriteIsNeverUsed) {
  BridgeWorld w;
  fs::create_directories(w.root);
  struct Row {
    const char* what;
    std::function<void()> spoil;
  };
  const Row rows[] = {
      {"owned by uid 65534", [&] { ASSERT_EQ(::chown(w.root.c_str(), 65534, 65534), 0); }},
      {"group-writable", [&] { fs::permissions(w.root, fs::perms::owner_all | fs::perms::group_write); }},
      {"a link", [&] {
         fs::remove_all(w.root);
         fs::create_directories(w.markers_root.path() / "elsewhere");
         fs::create_directory_symlink(w.markers_root.path() / "elsewhere", w.root);
       }},
      {"markers world-writable", [&] {
         // Here the root itself is acceptable and the refusal comes from a directory below it.
         fs::create_directories(w.root / "markers");
         fs::permissions(w.root / "markers", fs::perms::all);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Rebuilds the root for each row. For the link row's leftover this removes the link and not
    // the directory it points to.
    fs::remove_all(w.root);
    fs::create_directory(w.root);
    row.spoil();
    // Takes out the lines logged by earlier rows, so the single match below belongs to this one.
    w.logs.take();
    // True because a marker was due, even though none could be written.
    EXPECT_TRUE(w.tick("busy"));
    EXPECT_EQ(w.logs.matching("WARN tarnhook.tick apply failed err=refuse marker dir").size(), 1u);
    EXPECT_FALSE(fs::exists(w.root / "markers" / "vantory-stable-r1"));
    // If the link had been followed, the layout would have appeared in its target.
    EXPECT_FALSE(fs::exists(w.markers_root.path() / "elsewhere" / "markers"));
    EXPECT_FALSE(tarnhook::sweep(w.root)) << "the sweep does not reach into it either";
  }
  // A sound root is used again.
  fs::remove_all(w.root);
  EXPECT_TRUE(w.tick("busy"));
  EXPECT_TRUE(fs::exists(w.marker()));
  EXPECT_EQ(fs::status(w.root).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
}

TEST(Tarnhook, RootAndAtomicWrites) {
  {
    EnvGuard unset("TARNHOOK_DIR", std::nullopt);
    EXPECT_EQ(tarnhook::dir(), "/tmp/tarnhook");
  }
  {
    EnvGuard empty("TARNHOOK_DIR", "");
    EXPECT_EQ(tarnhook::dir(), "/tmp/tarnhook");
  }
  testing_support::TempDir root{"tarnhook"};
  {
    EnvGuard set("TARNHOOK_DIR", root.path().string());
    EXPECT_EQ(tarnhook::dir(), root.path());
  }
  // "/" has no file name, so the call fails before a temporary is opened.
  auto bad = tarnhook::write_atomic(root.path(), "/", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "marker path has no file name");
  EXPECT_EQ(bad.error(), std::errc::invalid_argument);
  ASSERT_TRUE(tarnhook::write_atomic(root.path(), root.path() / "f", "one"));
  // The second write goes over an existing file, which rename replaces.
  ASSERT_TRUE(tarnhook::write_atomic(root.path(), root.path() / "f", "two"));
  EXPECT_EQ(slurp(root.path() / "f"), "two");
  EXPECT_EQ(entries(root.path()), std::vector<std::string>{"f"});
  // The temporary is written in the root without trouble, and only the rename into the missing
  // directory fails. The listing below shows that it was then unlinked.
  auto failed = tarnhook::write_atomic(root.path(), root.path() / "no-dir" / "f", "x");
  EXPECT_FALSE(failed);
  EXPECT_EQ(entries(root.path()), std::vector<std::string>{"f"}) << "a failed rename leaves no temporary";
  EXPECT_TRUE(tarnhook::remove_if_present(root.path() / "f"));
  // The file is already gone by now, and that still counts as success.
  EXPECT_TRUE(tarnhook::remove_if_present(root.path() / "f"));
}

}  // namespace state_poll_test
