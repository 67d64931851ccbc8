/*
 * Exercises per-agent claims that rival engines compete for, each backed by a `.lock` file whose
 * flock decides the owner and whose text tells the others who that is. The first tests check how
 * paths and labels are derived; those built on the fixture run real registries inside a temporary
 * directory. Rivals come in three forms: a bare descriptor holding the flock, a second registry in
 * the same process, and a forked child driven over pipes. The last tests run the coroutine that
 * retries a refused claim, and check its log lines along with its result.
 */
#include "engine/owners/claims.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/enginelog/log_capture.hpp"
#include "engine/owners/claim_wait.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace owners {
namespace {

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::spill;
using ::testing::HasSubstr;

// Only the spelling of the path counts: case matters, a trailing slash does not, and a relative
// path gives a relative result. A number after `dev-` may carry a plus sign, but 65536, one past
// the 16-bit range, is refused.
TEST(OwnersDir, NeedsEnginesParentAFamilyAndABase) {
  const struct {
    std::string engine_dir;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"/b/engines/channels", "/b/runtime/owners"},  {"/b/engines/dev-+8080", "/b/runtime/owners"},
      {"/b/engines/channels/", "/b/runtime/owners"}, {"/engines/channels", "/runtime/owners"},
      {"engines/channels", "runtime/owners"},        {"/b/engine/channels", std::nullopt},
      {"/b/Engines/channels", std::nullopt},         {"/b/engines/other", std::nullopt},
      {"/b/engines/dev-65536", std::nullopt},        {"channels", std::nullopt},
      {"/b/engines/channels/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(owners_dir(c.engine_dir), c.want) << c.engine_dir;
}

// Unlike owners_dir, a label needs no `engines` parent, so `any-name` gets one. A trailing `/` or
// `/.` is skipped, while `..` gives none instead of being resolved. Non-ASCII names pass as long
// as they are valid UTF-8, which the lone byte \xff is not.
TEST(EngineLabel, NamesTheDirectorysLastPlainComponent) {
  const struct {
    std::string engine_dir;
    std::optional<std::string> want;
  } cases[] = {
      {"/b/engines/channels", "Vantory engine (channels)"},
      {"/b/engines/dev-8080/", "Vantory engine (dev-8080)"},
      {"/b/engines/dev-8080/.", "Vantory engine (dev-8080)"},
      {"any-name", "Vantory engine (any-name)"},
      {"/b/engines/\xc3\xa9", "Vantory engine (\xc3\xa9)"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/b/engines/..", std::nullopt},
      {"/b/engines/\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_label(c.engine_dir), c.want) << c.engine_dir;
}

TEST(Claims, CreateNamesTheEngineAndStartsEmpty) {
  auto claims = Claims::create("/b/engines/dev-8080");
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->dir(), std::filesystem::path("/b/runtime/owners"));
  EXPECT_EQ(claims->label(), "Vantory engine (dev-8080)");
  EXPECT_TRUE(claims->held().empty());
  EXPECT_EQ(Claims::create("/b/engines/channels")->label(), "Vantory engine (channels)");
  // A label could be made from this path, but no owners directory can, and create needs both.
  EXPECT_FALSE(Claims::create("/b/engine/channels").has_value());
  EXPECT_FALSE(Claims::create("/b/engines/\xff").has_value());
}

// Another owner of the same base: an open file of its own with the flock held,
// and its holder text, as the desktop application keeps it.
class ForeignHolder {
 public:
  // The parent directory is created here because a holder may come before any claim has made it.
  // The checks are EXPECT ones, as the fatal ASSERT macros cannot be used in a constructor.
  ForeignHolder(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd_, 0);
    // A flock belongs to the open file, not to the process, so this descriptor conflicts with a
    // registry's own open of the same path even inside one test process. LOCK_NB turns a clash
    // into a failed check instead of a hang.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;
  ~ForeignHolder() { release(); }
  // Closing the descriptor drops the flock but leaves the file and its old text behind. The reset
  // to -1 lets the destructor call this again without effect.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Engines made here with different names share one owners directory, since the last path component
// plays no part in where it lies. That is what makes `channels` and `dev-8080` rivals for the same
// lock files.
class ClaimsTest : public ::testing::Test {
 protected:
  // `name` must be one that owners_dir accepts, such as `channels` or `dev-8080`, because the
  // optional is dereferenced directly.
  Claims engine(std::string_view name = "channels") { return *Claims::create(dir_.path() / "engines" / name); }
  fs::path owners() const { return dir_.path() / "runtime" / "owners"; }
  fs::path lock_file(std::string_view agent) const { return owners() / (std::string(agent) + ".lock"); }

  testing_support::TempDir dir_;
  testing_support::LogCapture log_;
};

TEST_F(ClaimsTest, InvalidIdsAreRefusedBeforeAnyFileIsTouched) {
  Claims claims = engine();
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "/etc/x", "..\\..\\x", "x/"}) {
    EXPECT_EQ(claims.claim(id), Claim(Unavailable{})) << id;
  }
  // a NUL would cut the file name short: "a\0b" must not claim a's lock
  EXPECT_EQ(claims.claim(std::string("a\0b", 3)), Claim(Unavailable{}));
  // Not even the parent of the owners directory was made, so the id is checked before any path is
  // built on disk. The empty log shows that such a refusal is silent, unlike the open failures
  // tested further down.
  EXPECT_FALSE(fs::exists(dir_.path() / "runtime"));
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(claims.held().empty());

  // Only `.` and `..` are special to the file system; three dots or a name with a space make
  // ordinary file names.
  for (const char* id : {"a.b", "...", "agent 1"}) {
    EXPECT_EQ(claims.claim(id), Claim(Held{})) << id;
    EXPECT_EQ(slurp(lock_file(id)), "Vantory engine (channels)") << id;
  }
  // The list comes back sorted, not in the order of the claims: `a.b` was claimed before `...`.
  EXPECT_EQ(claims.held(), (std::vector<std::string>{"...", "a.b", "agent 1"}));
}

TEST_F(ClaimsTest, AClaimHeldAlreadyTouchesNothing) {
  Claims claims = engine();
  ASSERT_EQ(claims.claim("a1"), Claim(Held{}));
  struct stat st {};
  ASSERT_EQ(::stat(owners().c_str(), &st), 0);
  // The claim made this directory with all permissions the umask leaves: a mask of 022 gives 0755.
  // The umask can only be read by setting it, so the lambda puts the old value back at once.
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~[] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }());
  spill(lock_file("a1"), "scribbled");  // another open, not a lock: the held claim stands
  // The registry answers from what it already holds; had it gone through the file again, its label
  // would have replaced the scribble.
  EXPECT_EQ(claims.claim("a1"), Claim(Held{}));
  EXPECT_EQ(slurp(lock_file("a1")), "scribbled");
  EXPECT_EQ(claims.held(), std::vector<std::string>{"a1"});
}

// The lock decides the refusal and the text only names the holder: it is trimmed, and blank, empty
// or non-UTF-8 text gives a refusal without a name.
TEST_F(ClaimsTest, ForeignHoldersAreRefusedWithTheirTextAndFreedFilesAreTakenOver) {
  const struct {
    const char* text;
    std::optional<std::string> held_by;
  } cases[] = {
      {"Vantory", "Vantory"},
      {"  Vantory engine (dev-8080)\n", "Vantory engine (dev-8080)"},
      {" \t\n ", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  Claims claims = engine();
  int n = 0;
  for (const auto& c : cases) {
    const std::string agent = "agent-" + std::to_string(n++);
    ForeignHolder app(lock_file(agent), c.text);
    EXPECT_EQ(claims.claim(agent), Claim(Refused{c.held_by})) << agent;
    EXPECT_EQ(slurp(lock_file(agent)), c.text) << agent;
    // `n` was already raised for this round, so n - 1 counts the agents taken over in earlier
    // rounds: 0 in the first, 4 in the fifth.
    EXPECT_EQ(claims.held().size(), static_cast<std::size_t>(n - 1)) << agent;

    // The holder went away (or exited): its old text is replaced at once.
    app.release();
    EXPECT_EQ(claims.claim(agent), Claim(Held{})) << agent;
    // The comparison is exact, so it also proves truncation: the second case leaves 28 bytes in
    // the file and the label has 25.
    EXPECT_EQ(slurp(lock_file(agent)), "Vantory engine (channels)") << agent;
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ClaimsTest, FilesThatAreNoPlainLockFileAreUnavailableAndLeftAlone) {
  Claims claims = engine();
  fs::create_directories(owners());
  const fs::path victim = dir_.path() / "victim";
  spill(victim, "precious");
  // If the claim followed the link, the label would overwrite the target; the check of `victim`
  // below would show it.
  fs::create_symlink(victim, lock_file("link"));
  fs::create_directory(lock_file("dir"));
  // Opening a fifo can block until another process opens its other end, so this case also shows
  // that a claim returns without a peer.
  ASSERT_EQ(::mkfifo(lock_file("fifo").c_str(), 0600), 0);

  for (const char* agent : {"link", "dir", "fifo"}) {
    EXPECT_EQ(claims.claim(agent), Claim(Unavailable{})) << agent;
  }
  EXPECT_EQ(slurp(victim), "precious");
  const auto events = log_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "WARN corrald.owner_claim agent=link outcome=unavailable reason=open kind=Other");
  EXPECT_EQ(events[1], "WARN corrald.owner_claim agent=dir outcome=unavailable reason=open kind=IsADirectory");
  EXPECT_EQ(events[2], "WARN corrald.owner_claim agent=fifo outcome=unavailable reason=open kind=InvalidInput");

  // The owners directory cannot be made where a file stands.
  fs::remove_all(dir_.path() / "runtime");
  spill(dir_.path() / "runtime", "");
  // Drops the three earlier warnings, so that the count below covers only the next claim.
  log_.take();
  EXPECT_EQ(claims.claim("a1"), Claim(Unavailable{}));
  const auto dir_line = log_.events();
  ASSERT_EQ(dir_line.size(), 1u);
  EXPECT_THAT(dir_line[0], HasSubstr("WARN corrald.owner_claim agent=a1 outcome=unavailable reason=dir kind="));
  EXPECT_TRUE(claims.held().empty());
}

TEST_F(ClaimsTest, ReleaseUnlessKeepsOrGivesBackAndClosingTheRegistryGivesBackAll) {
  // Held in an optional so that the registry can be destroyed in the middle of the test.
  std::optional<Claims> mine(engine("channels"));
  Claims other = engine("dev-8080");
  ASSERT_EQ(mine->claim("a1"), Claim(Held{}));
  ASSERT_EQ(mine->claim("a2"), Claim(Held{}));

  EXPECT_EQ(mine->release_unless("nobody", [] { return false; }), Release::not_held);
  // A true predicate keeps the claim, and the other engine is still refused afterwards.
  EXPECT_EQ(mine->release_unless("a1", [] { return true; }), Release::kept);
  EXPECT_EQ(other.claim("a1"), Claim(Refused{"Vantory engine (channels)"}));

  // The predicate runs under the registry's mutex: a claim waits for it.
  std::future<Claim> racing;
  EXPECT_EQ(mine->release_unless("a1",
                                 [&] {
                                   // The future must be declared outside the predicate: one
                                   // returned by std::async waits for its task when destroyed, and
                                   // the task here waits for the mutex that the predicate's caller
                                   // holds. As a local it would deadlock.
                                   racing = std::async(std::launch::async, [&] { return mine->claim("a1"); });
                                   // After 50 ms the claim should still be waiting, so this yields
                                   // false and the release goes ahead. A claim that got through
                                   // early would make it true, and the result would be `kept`
                                   // instead of `released`.
                                   return racing.wait_for(std::chrono::milliseconds(50)) ==
                                          std::future_status::ready;
                                 }),
            Release::released);
  EXPECT_EQ(racing.get(), Claim(Held{}));  // taken again after the release, never in between
  EXPECT_EQ(mine->release_unless("a1", [] { return false; }), Release::released);
  EXPECT_EQ(other.claim("a1"), Claim(Held{}));
  EXPECT_EQ(slurp(lock_file("a1")), "Vantory engine (dev-8080)");
  EXPECT_TRUE(fs::exists(lock_file("a1")));

  // `a2` was never released by name; only the end of its registry can free it for the other
  // engine.
  mine.reset();
  EXPECT_EQ(other.claim("a2"), Claim(Held{}));
  EXPECT_EQ(other.held(), (std::vector<std::string>{"a1", "a2"}));
}

// ---- Two engine processes ------------------------------------------------------------

// A second engine in a child process, driven over two pipes: "c<agent>\n"
// claims, "r<agent>\n" releases, "q\n" ends it. Each command is answered with
// one line: held, refused:<holder or ->, unavailable, released or not_held.
class OtherEngine {
 public:
  OtherEngine(const fs::path& engine_dir) {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    // The child inherits every open descriptor. Create this object before the parent claims
    // anything, as both tests do: a lock file open at the fork would be shared, and closing the
    // parent's copy alone would not free its flock.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      // serve never returns, so the child cannot run on into the parent's half of the constructor
      // or the rest of the test.
      serve(engine_dir, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    out_ = to_child[1];
    in_ = from_child[0];
  }
  OtherEngine(const OtherEngine&) = delete;
  OtherEngine& operator=(const OtherEngine&) = delete;
  ~OtherEngine() {
    send("q");
    ::close(out_);
    ::close(in_);
    // Waiting for the child ensures that its descriptors are closed, and its flocks gone, before
    // the destructor returns. AClaimDiesWithItsEngineProcess claims right afterwards and depends
    // on this.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Does not wait for the reply, which gives the caller room to race the child. Each claim or
  // release sent needs one answer() before the next is judged, or replies are matched to the wrong
  // command.
  void send(const std::string& command) {
    const std::string line = command + "\n";
    EXPECT_EQ(::write(out_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::string answer() { return read_line(in_); }

 private:
  // Reads one byte at a time because there is no buffer to keep what follows the line feed. End of
  // input ends the line as well, so a closed pipe gives an empty string.
  static std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  [[noreturn]] static void serve(const fs::path& engine_dir, int in, int out) {
    std::optional<Claims> claims = Claims::create(engine_dir);
    for (;;) {
      const std::string line = read_line(in);
      // An empty line also means that the parent has gone. _exit runs no destructors, so the
      // registry never releases its claims itself and the kernel has to, and test output buffered
      // before the fork is not flushed twice.
      if (line.empty() || line == "q") ::_exit(0);
      const std::string agent = line.substr(1);
      std::string reply;
      if (line[0] == 'c') {
        const Claim claim = claims->claim(agent);
        if (std::holds_alternative<Held>(claim)) reply = "held";
        if (const auto* refused = std::get_if<Refused>(&claim)) reply = "refused:" + refused->held_by.value_or("-");
        if (std::holds_alternative<Unavailable>(claim)) reply = "unavailable";
      } else {
        reply = claims->release_unless(agent, [] { return false; }) == Release::released ? "released" : "not_held";
      }
      reply += '\n';
      if (::write(out, reply.data(), reply.size()) < 0) ::_exit(1);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;  // commands to the child
  int in_ = -1;   // its answers
};

TEST_F(ClaimsTest, TwoEngineProcessesRacingForOneAgentNeverBothHoldIt) {
  Claims mine = engine("channels");
  OtherEngine other(dir_.path() / "engines" / "dev-8080");

  // The loser may look between the winner's lock and its holder text (then
  // it reads none); a later look finds the text.
  int mine_won = 0;
  // A fresh agent each round means that no lock or holder text is left over from the round before.
  for (int round = 0; round < 40; ++round) {
    const std::string agent = "race-" + std::to_string(round);
    other.send("c" + agent);  // both claim at once
    // This must come before answer(): reading the reply first would let the child finish its
    // claim, and nothing would race.
    const Claim claim = mine.claim(agent);
    const std::string theirs = other.answer();
    if (std::holds_alternative<Held>(claim)) {
      ++mine_won;
      EXPECT_THAT(theirs, ::testing::AnyOf("refused:Vantory engine (channels)", "refused:-")) << agent;
      // The winner's claim has returned by now, so its text is in the file and a nameless refusal
      // no longer passes.
      other.send("c" + agent);
      EXPECT_EQ(other.answer(), "refused:Vantory engine (channels)") << agent;
    } else {
      EXPECT_THAT(claim, ::testing::AnyOf(Claim(Refused{"Vantory engine (dev-8080)"}), Claim(Refused{})))
          << agent;
      EXPECT_EQ(theirs, "held") << agent;
      EXPECT_EQ(mine.claim(agent), Claim(Refused{"Vantory engine (dev-8080)"})) << agent;
    }
  }
  // Lost rounds must leave nothing behind in the registry, even though their lock files exist.
  EXPECT_EQ(mine.held().size(), static_cast<std::size_t>(mine_won));

  // A claim given back is free for the other process at once, both ways.
  ASSERT_EQ(mine.claim("shared"), Claim(Held{}));
  other.send("cshared");
  EXPECT_EQ(other.answer(), "refused:Vantory engine (channels)");
  ASSERT_EQ(mine.release_unless("shared", [] { return false; }), Release::released);
  other.send("cshared");
  EXPECT_EQ(other.answer(), "held");
  EXPECT_EQ(mine.claim("shared"), Claim(Refused{"Vantory engine (dev-8080)"}));
  other.send("rshared");
  EXPECT_EQ(other.answer(), "released");
  EXPECT_EQ(mine.claim("shared"), Claim(Held{}));
  EXPECT_EQ(slurp(lock_file("shared")), "Vantory engine (channels)");
}

TEST_F(ClaimsTest, AClaimDiesWithItsEngineProcess) {
  Claims mine = engine("channels");
  {
    OtherEngine other(dir_.path() / "engines" / "dev-8080");
    other.send("ca1");
    ASSERT_EQ(other.answer(), "held");
    EXPECT_EQ(mine.claim("a1"), Claim(Refused{"Vantory engine (dev-8080)"}));
  }  // the process exits without releasing
  // The child was told to quit while holding `a1`, so only the end of the process can have freed
  // it.
  EXPECT_EQ(mine.claim("a1"), Claim(Held{}));
  EXPECT_EQ(slurp(lock_file("a1")), "Vantory engine (channels)");
}

// ---- The claim wait ----------------------------------------------------------------------

Claim wait_for_claim(Claims& claims, std::string agent, std::chrono::milliseconds limit) {
  // Each call has its own context, and run() returns once the coroutine has finished, so get()
  // does not block and `claims` is no longer in use. An exception in the coroutine would surface
  // from get().
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, claim_wait(claims, std::move(agent), limit), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST_F(ClaimsTest, ClaimWaitRetriesARefusalUntilItsLimit) {
  Claims claims = engine();
  ForeignHolder app(lock_file("a1"), "Vantory engine (dev-8080)\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_claim(claims, "a1", std::chrono::milliseconds(300)),
            Claim(Refused{"Vantory engine (dev-8080)"}));
  // The holder never lets go, so a return before 300 ms would mean that retrying stopped early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // One line for the whole wait, not one per attempt, with the holder's trailing line feed
  // trimmed.
  EXPECT_EQ(log_.events(), std::vector<std::string>{
                               "INFO corrald.owner_claim agent=a1 outcome=refused held_by=Vantory engine (dev-8080)"});
}

TEST_F(ClaimsTest, ClaimWaitTakesTheClaimOnceTheHolderLetsGo) {
  Claims claims = engine();
  ForeignHolder app(lock_file("a1"), "Vantory");
  std::thread letting_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    app.release();
  });
  const auto start = std::chrono::steady_clock::now();
  // Keep this a non-fatal check: leaving the test here would destroy a thread not yet joined,
  // which ends the program.
  EXPECT_EQ(wait_for_claim(claims, "a1", std::chrono::seconds(2)), Claim(Held{}));
  letting_go.join();
  // Well under the 2 s limit, so the claim was taken soon after the release at 150 ms and not at a
  // last try when time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(log_.events(), std::vector<std::string>{"INFO corrald.owner_claim agent=a1 outcome=held"});
  EXPECT_EQ(slurp(lock_file("a1")), "Vantory engine (channels)");
}

TEST_F(ClaimsTest, ClaimWaitLogsUnknownAndEscapedHoldersAndReturnsUnavailableAtOnce) {
  Claims claims = engine();
  {
    ForeignHolder blank(lock_file("a1"), "   ");
    // A limit of zero still makes an attempt and reports the holder; blank text appears in the log
    // as `unknown`.
    EXPECT_EQ(wait_for_claim(claims, "a1", std::chrono::milliseconds(0)), Claim(Refused{std::nullopt}));
  }
  {
    // The result carries the line feed unchanged, while the log shows it as a backslash and an n,
    // so a holder's text cannot start a log line of its own.
    ForeignHolder forging(lock_file("a2"), "x\n[vantory] 2030-01-01T00:00:00Z INFO corrald.owner_claim y");
    EXPECT_EQ(wait_for_claim(claims, "a2", std::chrono::milliseconds(0)),
              Claim(Refused{"x\n[vantory] 2030-01-01T00:00:00Z INFO corrald.owner_claim y"}));
  }
  const auto start = std::chrono::steady_clock::now();
  // Unavailable is final and not retried, hence the return far below the 2 s limit. It adds no
  // line to the log checked below.
  EXPECT_EQ(wait_for_claim(claims, "a/b", std::chrono::seconds(2)), Claim(Unavailable{}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  EXPECT_EQ(log_.events(),
            (std::vector<std::string>{
                "INFO corrald.owner_claim agent=a1 outcome=refused held_by=unknown",
                "INFO corrald.owner_claim agent=a2 outcome=refused held_by=x\\n[vantory] 2030-01-01T00:00:00Z INFO "
                "corrald.owner_claim y",
            }));
}

}  // namespace
}  // namespace owners
