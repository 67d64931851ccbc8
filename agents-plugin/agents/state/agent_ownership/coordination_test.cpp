#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/agent_ownership/state.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/dirs.hpp"
#include "kit/uuid.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace coordination_test {

namespace fs = std::filesystem;
using agent_ownership::DeclarationBody;
using agent_ownership::DeclareError;
using agent_ownership::PeerScanOptions;
using testing_support::sh_ok;
using testing_support::sh_quote;
using testing_support::slurp;
using testing_support::spill;

bool free_elsewhere(const fs::path& file) { return sh_ok("flock -n " + sh_quote(file) + " true"); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return {names.begin(), names.end()};
}

// An executable script standing in for `ps`.
fs::path fake_ps(const fs::path& dir, std::string_view body) {
  const fs::path path = dir / "ps";
  spill(path, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A `ps` that lists one peer build with pid 4242.
PeerScanOptions listing_a_peer(const fs::path& dir) {
  PeerScanOptions options;
  options.ps_program = fake_ps(dir, "printf ' 4242 /opt/vantory/vantory-nightly --flag\\n'").string();
  return options;
}

// A declaration left behind unlocked, as by an instance that died.
fs::path stale_declaration(const fs::path& dir, std::uint32_t pid) {
  fs::create_directories(dir);
  const fs::path path = dir / "0d9e8b47-3a5c-4f0e-9d1b-2c3a4b5c6d7e.json";
  spill(path, agent_ownership::encode_declaration({"0d9e8b47-3a5c-4f0e-9d1b-2c3a4b5c6d7e", "stable", "0.1.0", pid}));
  return path;
}

TEST(Declaration, BodyIsCompactInKeyOrderAndReadStrictly) {
  const DeclarationBody body{"5b0c3a4e-9f1d-4c2b-8a7e-1d2c3b4a5f60", "stable", "0.11.0", 4242};
  EXPECT_EQ(agent_ownership::encode_declaration(body),
            R"({"instanceId":"5b0c3a4e-9f1d-4c2b-8a7e-1d2c3b4a5f60","flavor":"stable","build":"0.11.0","pid":4242})");
  EXPECT_EQ(agent_ownership::parse_declaration(agent_ownership::encode_declaration(body)), body);

  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;  // none: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"( {"pid":7,"build":"b","more":{"x":[1]},"flavor":"f","instanceId":"i"} )" "\n", 7, ""},
      {R"({"instanceId":"i","flavor":"f","build":"b","pid":4294967295})", 4294967295u, ""},
      {R"({"instanceId":"i","flavor":"f","build":"b","pid":7,"pid":8})", std::nullopt, "duplicate field `pid`"},
      {R"({"instanceId":"i","flavor":"f","flavor":"g","build":"b","pid":7})", std::nullopt, "duplicate field `flavor`"},
      {R"({"instanceId":"i","flavor":"f","build":"b"})", std::nullopt, "missing field `pid`"},
      {R"({"instanceId":"i","flavor":"f","build":"b","pid":4294967296})", std::nullopt, ""},
      {R"({"instanceId":"i","flavor":"f","build":"b","pid":-1})", std::nullopt, ""},
      {R"({"instanceId":"i","flavor":"f","build":"b","pid":"7"})", std::nullopt, ""},
      {R"({"instanceId":1,"flavor":"f","build":"b","pid":7})", std::nullopt, ""},
      {R"({"instanceId":"i","flavor":"f","build":"b","pid":7} x)", std::nullopt, ""},
      {R"({"instanceId":"i","flavor":"f","build":"b","pid":7)", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = agent_ownership::parse_declaration(c.text);
    ASSERT_EQ(parsed.has_value(), c.pid.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->pid, *c.pid);
    } else if (!c.error.empty()) {
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(Declaration, AppearsLockedAndCompleteAndGoesWithItsOwner) {
  testing_support::OwnHome home;
  testing_support::LogCapture log;
  agent_ownership::State state;
  ASSERT_TRUE(agent_ownership::declare_instance(state, kit::AppHandle{}));
  EXPECT_EQ(log.matching("INFO agent.coordination declared flavor=stable").size(), 1u);

  const auto data = kit::data_dir_path(kit::AppHandle{});
  ASSERT_TRUE(data);
  const fs::path dir = *data / "runtime" / "instances";
  const auto id = state.instance_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(kit::is_lowercase_uuid(*id));
  EXPECT_EQ((*id)[14], '4');
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  const fs::path first = dir / (*id + ".json");
  EXPECT_EQ(state.declaration_path(), first);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{*id + ".json"});  // nothing staged is left beside it
  EXPECT_FALSE(free_elsewhere(first));
  const auto body = agent_ownership::parse_declaration(slurp(first));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (DeclarationBody{*id, "stable", "0.11.0", static_cast<std::uint32_t>(::getpid())}));

  // A second declaring replaces the first, whose file goes.
  ASSERT_TRUE(agent_ownership::declare_instance(state, kit::AppHandle{}));
  EXPECT_NE(state.instance_id(), id);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(names_in(dir).size(), 1u);

  state.declaration.reset();
  EXPECT_TRUE(names_in(dir).empty());
}

// Another process removed the file first: the drop still lets go of the lock
// (seen through a second name of the same file) and says nothing.
TEST(Declaration, ADeclarationWhoseFileWentIsDroppedSilently) {
  testing_support::OwnHome home;
  agent_ownership::State state;
  ASSERT_TRUE(agent_ownership::declare_instance(state, kit::AppHandle{}));
  const auto path = state.declaration_path();
  ASSERT_TRUE(path);
  const fs::path other = path->parent_path() / "same-file";
  fs::create_hard_link(*path, other);
  fs::remove(*path);
  EXPECT_FALSE(free_elsewhere(other));
  testing_support::LogCapture log;
  state.declaration.reset();
  EXPECT_TRUE(free_elsewhere(other));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(fs::exists(*path));
}

// What a peer check would meet in the directory while the declaring process
// is held at each of its opens: every ".json" entry must be locked and whole.
// The opens are held by a fanotify permission watch on the directory (root
// only), so the moments between the steps of the declaring are looked at for
// certain, not by chance.
TEST(Declaration, NoPeerCheckCanMeetItUnlockedOrIncomplete) {
  testing_support::TempDir root;
  const fs::path dir = root.path() / "instances";
  fs::create_directories(dir);
  const int watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (watch < 0) GTEST_SKIP() << "no fanotify permission events here (errno " << errno << ")";
  ASSERT_EQ(::fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()), 0);

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    auto declared = agent_ownership::declare_in(dir, {.pid = 4242});
    if (!declared) ::_exit(1);
    // Leaves without a drop: the file stays, unlocked, like a crashed instance's.
    ::_exit(0);
  }
  ::close(go[0]);

  std::mutex mutex;  // guards held and seen; the responder and the test body take it
  std::vector<int> held;  // descriptors of the declaring process's held opens
  std::vector<std::string> seen;  // what the checks found wrong
  std::atomic<bool> done{false};
  // The responder allows every other open at once (the test's own included)
  // and keeps the declaring process's opens for the body to look first.
  std::thread responder([&] {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!done.load()) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(watch, buf, sizeof buf);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t len = n; FAN_EVENT_OK(event, len); event = FAN_EVENT_NEXT(event, len)) {
        if (event->fd < 0) continue;
        if (event->pid == child) {
          std::lock_guard lock(mutex);
          held.push_back(event->fd);
          continue;
        }
        fanotify_response allow{event->fd, FAN_ALLOW};
        (void)::write(watch, &allow, sizeof allow);
        ::close(event->fd);
      }
    }
  });

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  int status = 0;
  int looks = 0;
  for (;;) {
    std::vector<int> now;
    {
      std::lock_guard lock(mutex);
      now.swap(held);
    }
    if (!now.empty()) {
      ++looks;
      for (const std::string& name : names_in(dir)) {
        if (!name.ends_with(".json")) continue;
        const fs::path path = dir / name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          std::lock_guard lock(mutex);
          seen.push_back(name + " unlocked");
        } else if (!agent_ownership::parse_declaration(slurp(path))) {
          std::lock_guard lock(mutex);
          seen.push_back(name + " incomplete");
        }
        if (fd >= 0) ::close(fd);
      }
      for (const int fd : now) {
        fanotify_response allow{fd, FAN_ALLOW};
        (void)::write(watch, &allow, sizeof allow);
        ::close(fd);
      }
    }
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done.store(true);
  responder.join();
  ::close(watch);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(seen.empty()) << seen.front();
  EXPECT_EQ(names_in(dir).size(), 1u);
  EXPECT_GE(looks, 1);  // the declaring was held at least at its first open
}

TEST(Declaration, FailuresLogTheKindTextOrUnknownAndStoreNothing) {
  testing_support::TempDir root;
  {
    testing_support::LogCapture log;
    agent_ownership::State state;
    EXPECT_FALSE(agent_ownership::declare_into(state, std::unexpected(DeclareError{"resolve data dir", std::nullopt})));
    spill(root.path() / "file", "");
    EXPECT_FALSE(agent_ownership::declare_into(state, root.path() / "file" / "instances"));
    EXPECT_EQ(log.matching("WARN agent.coordination declare_failed kind=unknown").size(), 1u);
    EXPECT_EQ(log.matching("WARN agent.coordination declare_failed kind=not a directory").size(), 1u);
    EXPECT_FALSE(state.instance_id());
  }

  // A directory this user may not write into: run the declaring as another
  // user when the test has root's rights, which pass every permission check.
  const fs::path dir = root.path() / "instances";
  fs::create_directories(dir);
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::dup2(out[1], 2);  // the log lines go to standard error
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    agent_ownership::State state;
    const bool declared = agent_ownership::declare_into(state, dir);
    ::_exit(declared ? 1 : 0);
  }
  ::close(out[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(err.find("[vantory] WARN agent.coordination declare_failed kind=permission denied"), std::string::npos)
      << err;
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(PeerCheck, PeerLinesAreFoundByExecutableName) {
  const std::string table =
      "    1 /sbin/init\n"
      "   10 /opt/vantory/vantory-nightly --flag value\n"
      "   11 vantory-nightly\n"
      "   12 vantory-nightly --x\n"
      "+13 sh -c exec /usr/bin/vantory-nightly\n"
      "   14 /opt/vantory-nightly-helper --x\n"
      "   15 vantory-nightly-helper\n"
      "   16 /opt/vantory-nightlyx\n"
      "   17 editor notes/vantory-nightly.txt\n"
      "   18 tail -f /tmp/a/vantory-nightly\t-n\n"
      "   99 /opt/vantory/vantory-nightly\n"  // this process
      "  abc vantory-nightly\n"
      "4294967296 vantory-nightly\n"
      "\n"
      "   19 /bin/vantory-nightly";
  EXPECT_EQ(agent_ownership::peer_pids(table, 99, agent_ownership::default_peer_names()),
            (std::vector<std::uint32_t>{10, 11, 12, 13, 18, 19}));
  EXPECT_TRUE(agent_ownership::peer_pids(table, 99, {"vantory-beta"}).empty());
}

// The real process table, with copies of `sleep` as the peer builds. They
// carry a name of this test's own, which the scans here look for: a process
// named as a real peer build would make every other program's peer check on
// the machine refuse meanwhile (a removal or a move "childReleaseUnconfirmed").
// The cases run in one test, one after another.
TEST(PeerCheck, EveryRunningPeerBuildNeedsALiveDeclarationOfItsPid) {
  testing_support::TempDir root;
  const fs::path dir = root.path() / "instances";
  fs::create_directories(root.path() / "bin" / "helper");
  const std::string name = "vantory-peer-test-" + std::to_string(::getpid());
  const fs::path nightly = root.path() / "bin" / name;
  const fs::path helper = root.path() / "bin" / "helper" / (name + "-helper");
  agent_ownership::PeerScanOptions mine;
  mine.peer_names = {name};
  fs::copy_file("/usr/bin/sleep", nightly);
  fs::copy_file("/usr/bin/sleep", helper);

  // The scan finds a program by what it runs: each start waits until the
  // child has become the program.
  const auto start = [](const fs::path& program) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const fs::path exe = fs::path("/proc") / std::to_string(pid) / "exe";
    EXPECT_TRUE(testing_support::eventually([&] {
      std::error_code ec;
      return fs::read_symlink(exe, ec) == program;
    })) << program;
    return pid;
  };
  const auto stop = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };

  // No peer build runs (only a helper whose name merely starts like one):
  // the directory is not even read.
  const pid_t helper_pid = start(helper);
  const fs::path stale = stale_declaration(dir, 1);
  EXPECT_EQ(agent_ownership::scan_peers(dir, std::nullopt, mine), std::nullopt);
  EXPECT_TRUE(fs::exists(stale));

  const pid_t peer = start(nightly);
  ASSERT_GT(peer, 0);
  const auto peer_pid = static_cast<std::uint32_t>(peer);
  // A running peer without a declaration; the stale file is removed on the way.
  spill(dir / "notes.txt", "not a declaration");
  EXPECT_EQ(agent_ownership::scan_peers(dir, std::nullopt, mine), "peerNotCoordinating");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));

  {
    auto other = agent_ownership::declare_in(dir, {.pid = peer_pid + 1});
    ASSERT_TRUE(other);
    EXPECT_EQ(agent_ownership::scan_peers(dir, std::nullopt, mine), "peerNotCoordinating");

    auto right = agent_ownership::declare_in(dir, {.pid = peer_pid});
    ASSERT_TRUE(right);
    EXPECT_EQ(agent_ownership::scan_peers(dir, std::nullopt, mine), std::nullopt);
    // The check's own declaration is never counted.
    EXPECT_EQ(agent_ownership::scan_peers(dir, right->path(), mine), "peerNotCoordinating");
  }

  // A live declaration that cannot be read counts without a pid.
  {
    const fs::path garbled = dir / "garbled.json";
    spill(garbled, "{\"pid\":");
    const int fd = ::open(garbled.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(agent_ownership::scan_peers(dir, std::nullopt, mine), "peerNotCoordinating");
    EXPECT_TRUE(fs::exists(garbled));
    ::close(fd);
  }

  // A missing directory is an empty one.
  EXPECT_EQ(agent_ownership::scan_peers(root.path() / "none", std::nullopt, mine), "peerNotCoordinating");
  EXPECT_FALSE(fs::exists(root.path() / "none"));
  EXPECT_EQ(agent_ownership::scan_peers(std::unexpected(DeclareError{"resolve data dir", std::nullopt}), std::nullopt, mine),
            "declarationsUnreadable");

  stop(peer);
  stop(helper_pid);
}

TEST(PeerCheck, AFailedListingRefusesAfterTheWalk) {
  testing_support::TempDir root;
  const fs::path dir = root.path() / "instances";
  auto live = agent_ownership::declare_in(dir, {.pid = 4242});
  ASSERT_TRUE(live);
  const fs::path stale = stale_declaration(dir, 4242);

  struct Case {
    std::string name;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"fails", "printf ' 4242 vantory-nightly\\n'; exit 1"},
      {"killed", "kill -KILL $$"},
      {"runs past its time", "exec sleep 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerScanOptions options;
    options.ps_program = fake_ps(root.path(), c.script).string();
    options.ps_timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(agent_ownership::scan_peers(dir, std::nullopt, options), "peerScanFailed");
  }
  PeerScanOptions missing;
  missing.ps_program = (root.path() / "no-such-ps").string();
  EXPECT_EQ(agent_ownership::scan_peers(dir, std::nullopt, missing), "peerScanFailed");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_EQ(agent_ownership::scan_peers(dir, std::nullopt, listing_a_peer(root.path())), std::nullopt);
}

TEST(PeerCheck, TheDeclarationOfAKilledInstanceIsRemoved) {
  testing_support::TempDir root;
  const fs::path dir = root.path() / "instances";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto declared = agent_ownership::declare_in(dir, {.pid = 4242});
    const char byte = declared ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');
  const auto names = names_in(dir);
  ASSERT_EQ(names.size(), 1u);
  const PeerScanOptions options = listing_a_peer(root.path());
  EXPECT_EQ(agent_ownership::scan_peers(dir, std::nullopt, options), std::nullopt);  // alive: counted

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(fs::exists(dir / names[0]));
  EXPECT_EQ(agent_ownership::scan_peers(dir, std::nullopt, options), "peerNotCoordinating");
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(PeerCheck, DeclarationsMadeDuringScansAllSurvive) {
  testing_support::TempDir root;
  const fs::path dir = root.path() / "instances";
  const PeerScanOptions options = listing_a_peer(root.path());
  constexpr int kEach = 200;
  constexpr int kThreads = 4;
  std::vector<std::optional<agent_ownership::Declaration>> made(kEach);
  std::atomic<int> next_declaration{0};
  std::atomic<int> next_scan{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next_declaration.fetch_add(1)) < kEach;) {
        auto declared = agent_ownership::declare_in(dir, {.pid = 4242});
        if (!declared) {
          failed.fetch_add(1);
          continue;
        }
        made[static_cast<std::size_t>(i)].emplace(std::move(*declared));
        // Spread over the scans' time, so that walks meet declarations being made.
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
    });
    threads.emplace_back([&] {
      for (; next_scan.fetch_add(1) < kEach;) (void)agent_ownership::scan_peers(dir, std::nullopt, options);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  std::size_t present = 0;
  for (const auto& declaration : made) present += declaration && fs::exists(declaration->path()) ? 1 : 0;
  EXPECT_EQ(present, static_cast<std::size_t>(kEach));
  EXPECT_EQ(names_in(dir).size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(agent_ownership::scan_peers(dir, std::nullopt, options), std::nullopt);
}

}  // namespace coordination_test
