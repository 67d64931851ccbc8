/*
 * Runs the probes against small shell scripts and real child processes, and the parsers against
 * tables of literal text. A script written to a temporary directory takes the place of ps or lsof,
 * either by explicit path or through a changed PATH, and writes its pids to a file when the test
 * must see what became of them. The tests that kill process trees share a fixture which adopts the
 * orphaned helpers, so each helper pid has to be registered with it for cleanup. Timing checks use
 * a lower bound to show that the deadline was reached and an upper one to show that the kill was
 * prompt.
 */
#include "engine/fleet/fleet.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "engine/fleet/probe.hpp"
#include "names/names.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

// Handed to posix_spawn in the kill_probe test, so that the shell there inherits this process's
// environment.
extern char** environ;

namespace fleet {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::eventually;
using testing_support::running;


// The stream is a temporary, so the file is closed before the script can be started; Linux refuses
// to execute a file still open for writing. The permissions call adds the execute bit that a new
// file lacks.
std::filesystem::path script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

proctree::PsOptions stand_in(const std::filesystem::path& program) {
  return proctree::PsOptions{program.string(), kProbeTimeout};
}

// The pids a script wrote into `file` ("<pid> <pid>..."), once it has.
std::vector<std::uint32_t> pids_in(const std::filesystem::path& file, std::size_t count) {
  std::vector<std::uint32_t> pids;
  eventually([&] {
    // Each try reads the file from its start, so pids from an earlier partial read must go first
    // or they would appear twice.
    pids.clear();
    std::ifstream in(file);
    for (std::uint32_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids.size() >= count;
  });
  // May hold fewer than count when the wait ran out, so callers assert the size before they index.
  return pids;
}

// Probes that kill process trees make this process the subreaper of what
// they orphan, and reap those orphans by pid.
class ProbeKillTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running without the reaper, when orphans
  // would go to another process and waitpid could not collect them.
  void SetUp() override { ASSERT_TRUE(reaper_.ok()); }
  void TearDown() override {
    // The kill comes before the blocking waitpid: a helper that outlived its test would otherwise
    // hold the teardown until its 30 s sleep ended.
    for (const std::uint32_t pid : orphans_) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
  }
  // Pids of helpers that the probes started. The probe's own pid stays out, as the code under test
  // has to reap that one itself.
  std::vector<std::uint32_t> orphans_;
  // Whatever a failed test left behind ends with the fixture.
  testing_support::ChildReaper reaper_;
  testing_support::OwnHome home_;
};

// ---- The probe runner ---------------------------------------------------------

TEST_F(ProbeKillTest, HangingPsFirstOnPathIsKilledWithWhatItStarted) {
  testing_support::TempDir dir;
  const std::filesystem::path pids = dir.path() / "pids";
  // Starts a helper of its own, then hangs.
  script(dir.path() / "ps", "sleep 30 &\necho $$ $! > " + pids.string() + "\nexec sleep 30");
  // The directory goes in front of the existing PATH rather than replacing it, so the script is
  // found as ps while its own sleep commands still resolve.
  testing_support::PathGuard path(testing_support::path_with_first(dir.path().string()));

  testing_support::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  // Calls the ps route directly, because claude_procs would read /proc where that exists and not
  // start the script.
  EXPECT_EQ(claude_procs_by_ps(), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  // At least 2 s shows that the probe ran to its deadline; the 1.5 s above that is room for the
  // kill and the reaping.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3500ms);
  EXPECT_THAT(log.events(), ElementsAre("WARN corrald.probe_timeout program=ps timeout_ms=2000"));

  const std::vector<std::uint32_t> started_pids = pids_in(pids, 2);
  ASSERT_EQ(started_pids.size(), 2u);
  // Registered before the checks below, so the teardown ends the helper even if they fail.
  orphans_.push_back(started_pids[1]);
  // The shell's exec keeps its pid, so the first pid is the probe itself and must be gone on
  // return. The helper is only an orphan by then and may take a moment to disappear, hence the
  // wait on the next line.
  EXPECT_FALSE(running(started_pids[0]));
  EXPECT_TRUE(eventually([&] { return !running(started_pids[1]); }));
}

TEST(RunPs, GivesTextOnlyForACleanExit) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> want;
  };
  // In the args case printf repeats its format for each argument, so the two bars show that two
  // separate arguments arrived. The failing case prints a line with the mark first, to show that
  // output before a bad exit is dropped.
  const Case cases[] = {
      {"clean", "printf 'a b\\n'", "a b\n"},
      {"args", "printf '%s|' \"$@\"", "-axo|pid=,command=|"},
      {"fails after output", "echo 1 vantory-hooks-settings; exit 3", std::nullopt},
      {"killed", "echo out; kill -9 $$", std::nullopt},
      {"invalid utf-8", "printf 'x\\377y'", "x\xEF\xBF\xBDy"},
  };
  for (const Case& c : cases) {
    // Every case rewrites the same file, which works because run_ps has finished with the previous
    // script by then.
    const auto program = script(dir.path() / "p", c.body);
    EXPECT_EQ(run_ps({"-axo", "pid=,command="}, stand_in(program)), c.want) << c.name;
  }
  EXPECT_EQ(run_ps({}, stand_in(dir.path() / "missing")), std::nullopt);
}

TEST(BoundedOutputChecked, KeepsOutputByTheExitRuleAndTheCap) {
  testing_support::TempDir dir;
  const std::filesystem::path finished = dir.path() / "finished";
  struct Case {
    const char* name;
    std::string body;
    ExitRule rule;
    std::optional<std::string> want;
  };
  // Each bad byte becomes its own replacement character, so two in a row give two. The last
  // expected string is split before "b" because b is a hex digit and would be read as part of the
  // escape.
  const Case cases[] = {
      {"exit 1 where 0 is required", "echo '1 0 S'; exit 1", ExitRule::must_be_zero, std::nullopt},
      {"exit 1 where it is ignored", "echo '1 0 S'; exit 1", ExitRule::ignored, "1 0 S\n"},
      {"killed by a signal, required", "echo out; kill -9 $$", ExitRule::must_be_zero, std::nullopt},
      {"invalid UTF-8", "printf 'a\\377\\376b'", ExitRule::must_be_zero, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    const auto program = script(dir.path() / "probe", c.body);
    EXPECT_EQ(bounded_output_checked(program.string(), {}, 2s, c.rule), c.want) << c.name;
  }
  // 8 MiB pass whole, one byte more voids the probe, and the writer still
  // finishes because the rest is drained.
  const auto exact = script(dir.path() / "exact", "head -c 8388608 /dev/zero");
  // 8388608 bytes is 8 * 1024 * 1024, exactly the cap, so the output must come back whole.
  const std::optional<std::string> whole = bounded_output_checked(exact.string(), {}, 5s, ExitRule::must_be_zero);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 8u << 20);
  // 9437184 bytes is 9 MiB, which leaves 1 MiB to drain past the cap. If the reader closed the
  // pipe early, head would fail and the && would skip the touch, so the marker file proves that
  // the writer reached its end.
  const auto big = script(dir.path() / "big", "head -c 9437184 /dev/zero && touch " + finished.string());
  EXPECT_EQ(bounded_output_checked(big.string(), {}, 5s, ExitRule::must_be_zero), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(finished));
}

TEST_F(ProbeKillTest, AMissingProgramGivesNothingAtOnceAndAProbePastItsLimitIsReaped) {
  testing_support::TempDir dir;
  // PATH holds nothing but this directory, which is also why the script below spells out
  // /bin/sleep.
  testing_support::PathGuard path(dir.path().string());  // no lsof here
  testing_support::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bounded_output_checked("lsof", {"-a"}, 10s, ExitRule::must_be_zero), std::nullopt);
  // Far below the 10 s limit: a program that can't be started must not use up the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(log.lines().empty());

  // A hanging probe under a scaled-down limit: logged once, killed with what
  // it started, reaped, and its partial output dropped.
  const std::filesystem::path pids = dir.path() / "pids";
  script(dir.path() / "lsof", "echo p1; /bin/sleep 30 & echo $$ $! > " + pids.string() + "; exec /bin/sleep 30");
  const auto at = std::chrono::steady_clock::now();
  // The rule ignores the exit status, yet the result is still none: passing the limit drops the
  // "p1" already printed.
  EXPECT_EQ(bounded_output_checked("lsof", {}, 300ms, ExitRule::ignored), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - at;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_THAT(log.events(), ElementsAre("WARN corrald.probe_timeout program=lsof timeout_ms=300"));
  const std::vector<std::uint32_t> started_pids = pids_in(pids, 2);
  ASSERT_EQ(started_pids.size(), 2u);
  orphans_.push_back(started_pids[1]);
  // Cleared so that the ECHILD checked below can only come from this waitpid. A return of 0 would
  // mean that the probe still runs, and its pid that it was left as a zombie.
  errno = 0;
  EXPECT_EQ(::waitpid(static_cast<pid_t>(started_pids[0]), nullptr, WNOHANG), -1);  // reaped already
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(eventually([&] { return !running(started_pids[1]); }));
}

TEST(ClaudeProcs, CountsMarkedLinesThatAreNotTheEngine) {
  testing_support::TempDir dir;
  const auto program = script(dir.path() / "ps", R"(cat <<'EOF'
  101 claude --settings /tmp/vantory-hooks-settings.json
  102 claude --settings vantory-hooks-settings vantory-hooks-settings
  103 corrald vantory-engine --settings vantory-hooks-settings
  104 vantory-engine serve
  105 claude --print
EOF)");
  EXPECT_EQ(claude_procs_by_ps(stand_in(program)), 2u);
  EXPECT_EQ(count_claude_processes(""), 0u);
  EXPECT_EQ(count_claude_processes("vantory-hooks-settings"), 1u);  // a last line without its line feed
  // A word of a test's own counts its lines only, the engine's still left out.
  const std::string listing = "1 claude --settings /t/own.json\n2 claude --settings /tmp/vantory-hooks-settings.json\n"
                              "3 vantory-engine /t/own.json\n4 sh -c x /t/own.json\n";
  EXPECT_EQ(count_claude_processes(listing, "/t/own.json"), 2u);
  EXPECT_EQ(count_claude_processes(listing), 1u);
}

TEST(ClaudeProcs, CountsTheMachinesOwnProcessesCarryingTheMark) {
  testing_support::TempDir dir;
  // A path inside this test's own temporary directory, so sessions already running on the machine
  // don't disturb the count.
  const std::string mark = (dir.path() / "own-hooks.json").string();
  EXPECT_EQ(claude_procs(mark), 0u);
  // The trailing "true" keeps the shell alive as the parent of sleep. With sleep alone a shell may
  // exec it in place, and the command line carrying the mark would be lost.
  testing_support::GroupChild one(dir.path(), {"sh", "-c", "sleep 600; true", mark});
  testing_support::GroupChild engine(dir.path(), {"sh", "-c", "sleep 600; true", "vantory-engine", mark});
  for (const pid_t pid : {one.pid(), engine.pid()}) {
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    // Until its exec is done, a child still shows the command line it was forked with. Waiting for
    // both children matters: otherwise a count of 1 could just mean that the engine-named one had
    // not started yet.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return testing_support::proc_text(cmdline).find(mark) != std::string::npos; }));
  }
  EXPECT_EQ(claude_procs(mark), 1u);
}

TEST(Probe, RunsOnTheBlockingPool) {
  testing_support::TempDir dir;
  const auto program = script(dir.path() / "ps", "echo 7 vantory-hooks-settings; echo \"$1\"");
  // The count reads the machine's processes: those carrying this test's word.
  const std::string mark = (dir.path() / "own-hooks.json").string();
  testing_support::GroupChild marked(dir.path(), {"sh", "-c", "sleep 600; true", mark});
  const std::string cmdline = "/proc/" + std::to_string(marked.pid()) + "/cmdline";
  ASSERT_TRUE(testing_support::eventually(
      [&] { return testing_support::proc_text(cmdline).find(mark) != std::string::npos; }));
  boost::asio::io_context io;
  // The closure needs a name: the coroutine reaches its captures through the closure object, which
  // must live until io.run() returns. A temporary invoked on the spot would be destroyed at the
  // first suspension.
  auto task = [&]() -> boost::asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::size_t>>> {
    std::vector<std::string> args{"-x"};
    std::optional<std::string> out = co_await probe(program.string(), std::move(args));
    std::optional<std::size_t> count = co_await machine_claude_procs(mark);
    co_return std::pair(std::move(out), count);
  };
  auto done = boost::asio::co_spawn(io, task(), boost::asio::use_future);
  // Nothing in the coroutine runs before this call, which returns once the work is done, so get()
  // below finds its result ready or rethrows what the coroutine threw.
  io.run();
  const auto [out, count] = done.get();
  EXPECT_EQ(out, "7 vantory-hooks-settings\n-x\n");
  EXPECT_EQ(count, 1u);
}

TEST(ReadCapped, KeepsTheFirstEightMebibytesAndClosesThePipe) {
  struct Case {
    std::size_t bytes;
    bool truncated;
  };
  // The middle case sits exactly on the cap and must not be reported as truncated; the last goes 1
  // MiB and 5 bytes past it.
  for (const Case c : {Case{3, false}, Case{8u << 20, false}, Case{(9u << 20) + 5, true}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer needs a thread of its own: a pipe buffers far less than 8 MiB, so writing
    // everything before reading would block for good.
    std::thread writer([fd = fds[1], n = c.bytes] {
      const std::string chunk(65536, 'z');
      for (std::size_t left = n; left > 0;) {
        // A write to a pipe may take only part of the chunk, so the remainder is reduced by what
        // was written, not by what was asked.
        const ssize_t w = ::write(fd, chunk.data(), std::min(left, chunk.size()));
        if (w <= 0) break;
        left -= static_cast<std::size_t>(w);
      }
      ::close(fd);
    });
    const auto got = read_capped(fds[0]);
    // Joined before the assertion, since a failed ASSERT leaves the function and destroying a
    // joinable thread terminates the program.
    writer.join();
    ASSERT_TRUE(got) << c.bytes;
    EXPECT_EQ(got->bytes.size(), std::min<std::size_t>(c.bytes, 8u << 20)) << c.bytes;
    EXPECT_EQ(got->truncated, c.truncated) << c.bytes;
    errno = 0;
    // EBADF here shows that read_capped closed the descriptor it was given, so a caller must not
    // close it again.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
  }
  EXPECT_FALSE(read_capped(-1));
}

TEST_F(ProbeKillTest, KillProbeEndsTheProbeAndItsGroup) {
  testing_support::TempDir dir;
  const std::filesystem::path pids = dir.path() / "pids";
  const std::string body = "sleep 30 & echo $! > " + pids.string() + "; exec sleep 30";
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group numbered by its own pid, so a kill of that
  // group reaches the helper but not this test process. The attribute takes effect only with the
  // flag set on the next line.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {"/bin/sh", "-c", body.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  // Waits until the helper exists; a kill before that would leave nothing to show that the whole
  // group ends.
  const std::vector<std::uint32_t> helper = pids_in(pids, 1);
  ASSERT_EQ(helper.size(), 1u);
  orphans_.push_back(helper[0]);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The pipe's write end merely gives kill_probe an open descriptor to close, which the later
  // F_GETFD call confirms.
  kill_probe(pid, fds[1]);
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
  EXPECT_TRUE(eventually([&] { return !running(helper[0]); }));
}

// ---- Parsers ------------------------------------------------------------------

TEST(RssArgs, NamesEachPidInOrder) {
  EXPECT_EQ(rss_args({}), std::nullopt);
  EXPECT_EQ(rss_args({12, 345}), (std::vector<std::string>{"-o", "pid=,rss=", "-p", "12", "-p", "345"}));
}

TEST(ParseRss, KeepsLinesWithTwoNumbers) {
  const std::string text =
      "  12  2048\n"
      "+13 +7 extra\n"
      "14\n"
      "x 5\n"
      "15 -1\n"
      "4294967296 1\n"
      "16 18446744073709551615\n"
      "\n"
      "12 4096";
  // Pid 12 keeps its later value. 4294967296 is one more than 32 bits hold, so that line goes,
  // while the size beside 16 is the largest that 64 bits hold and stays. Words after the second
  // number, as on the line of 13, don't matter.
  EXPECT_EQ(parse_rss(text), (std::map<std::uint32_t, std::uint64_t>{
                                 {12, 4096}, {13, 7}, {16, 18446744073709551615ull}}));
}

TEST(Meminfo, ReadsTheFirstUsableLineOfAKey) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"MemTotal:       2048 kB\n", "MemTotal:", 2048},
      {"MemTotal: x kB\nMemTotal: 7 kB\n", "MemTotal:", 7},  // passed over, the search goes on
      {"MemTotal:\nMemFree: 3 kB\n", "MemTotal:", std::nullopt},
      {"MemTotal: +9", "MemTotal:", 9},
      {"MemTotalX: 10 kB\n", "MemTotal:", std::nullopt},
      {"MemAvailable: 5 kB\n", "MemTotal:", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(meminfo_value(c.text, c.key), c.want) << c.text;

  // A local table type that hides fleet::Pct inside this test.
  struct Pct {
    const char* text;
    std::optional<std::uint8_t> want;
  };
  // 999 of 1000 is 99.9 and gives 99, as the division rounds down. 5 of 3 is 166 and is capped at
  // 100. The largest pair comes just short of 50 and gives 49.
  const Pct pcts[] = {
      {"MemTotal: 16000000 kB\nMemAvailable: 4000000 kB\n", 25},
      {"MemTotal: 1000 kB\nMemAvailable: 999 kB\n", 99},
      {"MemTotal: 3 kB\nMemAvailable: 5 kB\n", 100},
      {"MemTotal: 18446744073709551615 kB\nMemAvailable: 9223372036854775807 kB\n", 49},  // no wrap
      {"MemTotal: 1000 kB\nMemFree: 500 kB\n", std::nullopt},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
  };
  for (const Pct& c : pcts) EXPECT_EQ(mem_free_pct_from(c.text), c.want) << c.text;
}

TEST(ParsePct, AcceptsZeroToHundred) {
  using K = fleet::Pct::Kind;
  EXPECT_EQ(parse_pct(std::nullopt, 12), (fleet::Pct{K::absent, 12}));
  struct Case {
    const char* text;
    fleet::Pct want;
  };
  // Invalid cases carry the fallback of 12 as their value, so the kind alone tells them from a
  // valid 12. The run of twenty nines does not fit 64 bits and fails in the parser, before the
  // check against 100.
  const Case cases[] = {
      {"0", {K::valid, 0}},        {"100", {K::valid, 100}},   {" 42 ", {K::valid, 42}},
      {"+7", {K::valid, 7}},       {"101", {K::invalid, 12}},  {"-1", {K::invalid, 12}},
      {"+", {K::invalid, 12}},     {"", {K::invalid, 12}},     {"abc", {K::invalid, 12}},
      {"4 2", {K::invalid, 12}},   {"99999999999999999999", {K::invalid, 12}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pct(c.text, 12), c.want) << c.text;
}

// ---- Paths --------------------------------------------------------------------------

TEST(PathsMatch, ComparesSpellingsThenCanonicalForms) {
  testing_support::TempDir dir;
  // Resolved first, as the temporary directory may itself lie behind a symlink; that leaves "link"
  // as the one symlink in the cases below.
  const std::filesystem::path real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(real / "d");
  std::filesystem::create_directory_symlink(real / "d", real / "link");
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  // In the "nothing" case only one side resolves, so the canonical form of "link" is compared with
  // the other path as written. In the last case the ".." disappears only through resolving, since
  // the spellings differ.
  const Case cases[] = {
      {"/no/such//dir/", "/no/such/dir", true},  // lexical: nothing is looked up
      {"/no/./such", "/no/such", true},
      {"/no/such", "/no/Such", false},
      {"/no/a", "/no/b", false},
      {(real / "link").string(), (real / "d").string(), true},
      {(real / "link").string() + "/", (real / "d" / ".").string(), true},
      {(real / "link").string(), (real / "nothing").string(), false},
      {(real / "d" / ".." / "link").string(), (real / "d").string(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_match(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace fleet
